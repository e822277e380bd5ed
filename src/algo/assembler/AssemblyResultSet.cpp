#include "algo/assembler/AssemblyResultSet.h"

#include <memory>

bool AssemblyResultSet::add(const Haplotype* h) {
    if (!h) throw "input haplotype == NULL";
    if (haplotypes.count(const_cast<Haplotype*>(h))) return false;
    auto copy = std::make_unique<Haplotype>(*h);
    haplotypeList.reserve(haplotypeList.size() + 1);
    haplotypes.insert(copy.get());
    Haplotype* added = copy.get();
    haplotypeList.push_back(std::move(copy));
    if (added->isRef && !refHaplotype) refHaplotype = added;
    return true;
}

void AssemblyResultSet::print(std::ostream& out) const {
    if (haplotypeList.empty()) return;
    out << "Ref haplotype coords " << haplotypeList.front()->genomeLoc.toString() << "\n" << std::flush;
    out << "Haplotype count " << getHaplotypeCount() << "\n" << std::flush;
}
