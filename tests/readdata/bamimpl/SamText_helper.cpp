/*
 * Rebuilds the SAM line of a record from its binary fields and compares two such lines. samLine
 * writes the eleven fixed columns, then walks the aux fields that bam_aux_list finds. samLineDiff
 * splits both lines at tabs and compares them as text, with a numeric tolerance for float tags
 * only.
 */
#include "readdata/bamimpl/SamText.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace olvex::test {

namespace {

// Copies the bytes out, as values in a record's data can start at any offset and a cast pointer
// could be misaligned.
template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Nine significant digits are enough to tell any two floats apart. Doubles go through the same
// format and lose digits.
void appendNumber(std::string* s, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    *s += buf;
}

// Empty fields in the middle are kept, but one after a final separator is not: "a,,b" gives three
// parts and "a," gives one.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) out.push_back(cur);
    return out;
}

}  // namespace

std::string samLine(const bam1_t* b, const bam_header_rec* h) {
    const bam1_core_t& c = b->core;
    std::string s = bam_qname(b);
    auto tab = [&s] { s += '\t'; };
    auto name = [h](int tid) { return tid < 0 ? std::string("*") : std::string(h->target_name[tid]); };
    tab();
    s += std::to_string(c.flag);
    tab();
    s += name(c.tid);
    tab();
    // Positions are stored from 0 and printed from 1, so a stored -1 prints as 0.
    s += std::to_string(c.pos + 1);
    tab();
    s += std::to_string(c.mapq);
    tab();
    if (!c.n_cigar) s += '*';
    for (int i = 0; i < c.n_cigar; ++i) {
        uint32_t e = bam_cigar_at(b, i);
        s += std::to_string(bam_cigar_oplen(e));
        s += bam_cigar_opchr(e);
    }
    tab();
    s += c.mtid < 0 ? "*" : (c.mtid == c.tid ? "=" : name(c.mtid));
    tab();
    s += std::to_string(c.mpos + 1);
    tab();
    s += std::to_string(c.isize);
    tab();
    if (c.l_qseq == 0) {
        s += '*';
    } else {
        std::string seq(size_t(c.l_qseq), ' ');
        bam_decode_seq(b, seq.data(), false);
        s += seq;
    }
    tab();
    const uint8_t* q = bam_qual(b);
    // A first quality byte of 0xff marks the whole string as absent. The length test comes first
    // so that q[0] is not read for a record without bases.
    if (c.l_qseq == 0 || q[0] == 0xff) {
        s += '*';
    } else {
        for (int i = 0; i < c.l_qseq; ++i) s += char(q[i] + 33);
    }
    std::vector<const uint8_t*> aux;
    bam_aux_list(b, &aux);
    for (const uint8_t* p : aux) {
        tab();
        s += char(p[0]);
        s += char(p[1]);
        s += ':';
        char type = char(p[2]);
        // p points at the two tag letters, so the type is at p + 2, which is where bam_aux_int
        // expects its pointer, and the value starts at p + 3.
        const uint8_t* v = p + 3;
        switch (type) {
            case 'A':
                s += "A:";
                s += char(v[0]);
                break;
            case 'c':
            case 'C':
            case 's':
            case 'S':
            case 'i':
                s += "i:" + std::to_string(bam_aux_int(p + 2));
                break;
            // Loaded as unsigned so that values from 2147483648 up print as positive numbers.
            case 'I':
                s += "i:" + std::to_string(load<uint32_t>(v));
                break;
            case 'f':
                s += "f:";
                appendNumber(&s, load<float>(v));
                break;
            case 'd':
                s += "d:";
                appendNumber(&s, load<double>(v));
                break;
            case 'Z':
            case 'H':
                s += type;
                s += ':';
                s += reinterpret_cast<const char*>(v);
                break;
            case 'B': {
                char sub = char(v[0]);
                uint32_t n = load<uint32_t>(v + 1);
                s += "B:";
                s += sub;
                // One byte of element type and four bytes of count come before the elements, hence
                // the offset of 5.
                const uint8_t* e = v + 5;
                for (uint32_t i = 0; i < n; ++i) {
                    s += ',';
                    switch (sub) {
                        case 'c':
                            s += std::to_string(int8_t(e[i]));
                            break;
                        case 'C':
                            s += std::to_string(e[i]);
                            break;
                        case 's':
                            s += std::to_string(load<int16_t>(e + 2 * i));
                            break;
                        case 'S':
                            s += std::to_string(load<uint16_t>(e + 2 * i));
                            break;
                        case 'i':
                            s += std::to_string(load<int32_t>(e + 4 * i));
                            break;
                        case 'I':
                            s += std::to_string(load<uint32_t>(e + 4 * i));
                            break;
                        case 'f':
                            appendNumber(&s, load<float>(e + 4 * i));
                            break;
                    }
                }
                break;
            }
            default:
                s += "?";
                break;
        }
    }
    return s;
}

std::string samLineDiff(const std::string& ours, const std::string& theirs) {
    auto a = split(ours, '\t'), b = split(theirs, '\t');
    if (a.size() != b.size())
        return "field count " + std::to_string(a.size()) + " vs " + std::to_string(b.size()) + "\n" + ours + "\n" +
               theirs;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        // Tags with float values: compare the numbers.
        bool floats = i >= 11 && a[i].size() > 5 && a[i].compare(0, 5, b[i], 0, 5) == 0 &&
                      (a[i][3] == 'f' || (a[i][3] == 'B' && a[i][5] == 'f'));
        if (floats) {
            // For an array the part after five characters is like "f,1.5,2", so the first piece is
            // the element type, equal on both sides, and the numbers follow.
            auto va = split(a[i].substr(5), ','), vb = split(b[i].substr(5), ',');
            bool same = va.size() == vb.size();
            for (size_t k = 0; same && k < va.size(); ++k) {
                if (va[k] == vb[k]) continue;
                double x = std::strtod(va[k].c_str(), nullptr), y = std::strtod(vb[k].c_str(), nullptr);
                // The tolerance is absolute up to 1 and relative above it: 1234.56787 against
                // 1234.57 differs by about 0.002, within the allowed 0.012.
                same = std::fabs(x - y) <= 1e-5 * std::max(1.0, std::fabs(y));
            }
            if (same) continue;
        }
        return "field " + std::to_string(i + 1) + ": '" + a[i] + "' vs '" + b[i] + "'";
    }
    return "";
}

}  // namespace olvex::test
