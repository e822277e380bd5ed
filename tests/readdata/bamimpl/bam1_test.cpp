/*
 * Checks the functions that work on one in-memory BAM record: alignment end, ordering, aux fields,
 * packed bases, copying and length validation. Most tests build their input with makeRecord, which
 * turns CIGAR text and aux bytes into a record through bam_build_record, then compare results with
 * values worked out by hand. The aux tests often cut the data buffer to its exact size, so that a
 * read past the end leaves the allocation and a sanitizer can see it. The random aux test instead
 * takes its answers from plainAuxFind, a second and simpler walk.
 */
#include "readdata/bamimpl/bam1.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace bam1_test {

namespace {

// Parses "10M2B5M" into cigar elements.
std::vector<uint32_t> cigar(const std::string& text) {
    // An element holds the length above the low four bits and the operator's index in kCigarOps
    // below them: "10M" becomes 10 << 4 | 0 = 160.
    std::vector<uint32_t> out;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        uint32_t op = uint32_t(std::string(kCigarOps).find(c));
        out.push_back(n << 4 | op);
        n = 0;
    }
    return out;
}

// The defaults agree with each other: 4M consumes the four bases of ACGT. A caller that changes
// the CIGAR usually has to change the bases too. Mapping quality is 60, there is no mate, and the
// null quality pointer leaves the qualities marked absent.
BamRecordPtr makeRecord(const std::string& name, int tid, int pos, uint16_t flag, const std::string& cig = "4M",
                        const std::string& bases = "ACGT", const std::vector<uint8_t>& aux = {}) {
    BamRecordPtr b = makeBamRecord();
    auto c = cigar(cig);
    // bam_alignment_end needs only the position and the CIGAR count from the core, so a temporary
    // one gives the end before the record itself exists.
    bam1_core_t core{};
    core.pos = pos;
    core.n_cigar = uint16_t(c.size());
    int end = int(bam_alignment_end(&core, c.data()));
    EXPECT_EQ(bam_build_record(b.get(), name.data(), int(name.size()), flag, tid, pos, end, 60, int(c.size()), c.data(),
                               -1, -1, 0, int(bases.size()), bases.data(), nullptr, int(aux.size()), aux.data()),
              0);
    return b;
}

// Joins the fields by length, so NUL bytes inside them survive. A text value must bring its own
// NUL, as a plain literal loses it on conversion to std::string.
std::vector<uint8_t> auxBytes(std::initializer_list<std::string> fields) {
    std::vector<uint8_t> out;
    for (const auto& f : fields) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// The value's bytes in host order, which is the order BAM stores on a little-endian machine.
template <typename T>
std::string le(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

// B steps back over read bases, not reference bases. 10M2B5M from 100 goes to 110, back to 108 and
// on to 113. In 4M2D3I4B2M the four bases are the three inserted ones and one of 4M, so the end
// goes from 6 back across the deletion to 3, then to 5. Stepping back past the read's start
// returns to pos (2M5B3M gives 103), and a trailing B changes nothing.
TEST(BamRecord, AlignmentEndWithBackOperator) {
    struct Case {
        const char* cigar;
        int pos;
        uint32_t end;
    } cases[] = {
        {"10M", 100, 110},     {"5S10M2I3D4N6M2H", 100, 123},
        {"10M2B5M", 100, 113}, {"10M2B", 100, 110},
        {"2M5B3M", 100, 103},  {"3I2B4M", 50, 54},
        {"4M2D3I4B2M", 0, 5},  {"", 7, 7},
    };
    for (const auto& c : cases) {
        auto cig = cigar(c.cigar);
        bam1_core_t core{};
        core.pos = c.pos;
        core.n_cigar = uint16_t(cig.size());
        EXPECT_EQ(bam_alignment_end(&core, cig.data()), c.end) << c.cigar;
    }
}

TEST(BamRecord, CoordinateOrder) {
    // The names are in the opposite order to the strands, so this shows that strand decides before
    // name at an equal position.
    auto fwd = makeRecord("zzz", 0, 100, 0);
    auto rev = makeRecord("aaa", 0, 100, BAM_FREVERSE);
    EXPECT_LT(bam_record_compare(fwd.get(), rev.get(), false, 0), 0);
    EXPECT_GT(bam_record_compare(rev.get(), fwd.get(), false, 0), 0);

    // A record without a reference sorts after placed ones by default and before them when the
    // third argument is true, whatever its position value.
    auto unplaced = makeRecord("a", -1, 5, 0);
    auto placed = makeRecord("a", 2, 500, 0);
    EXPECT_GT(bam_record_compare(unplaced.get(), placed.get(), false, 0), 0);
    EXPECT_LT(bam_record_compare(unplaced.get(), placed.get(), true, 0), 0);

    // Flag bits given in the last argument are left out of the comparison, so a duplicate mark
    // alone no longer separates two records.
    auto dup = makeRecord("zzz", 0, 100, BAM_FDUP);
    EXPECT_NE(bam_record_compare(fwd.get(), dup.get(), false, 0), 0);
    EXPECT_EQ(bam_record_compare(fwd.get(), dup.get(), false, BAM_FDUP), 0);

    // The last argument also carries a bit that is no record flag: with 0x10000000 set, records
    // that differ only in isize compare equal.
    auto other = makeRecord("zzz", 0, 100, 0);
    other->core.isize = 250;
    EXPECT_NE(bam_record_compare(fwd.get(), other.get(), false, 0), 0);
    EXPECT_EQ(bam_record_compare(fwd.get(), other.get(), false, 0x10000000), 0);
}

TEST(BamRecord, GradedComparison) {
    float f1 = 1.5f, f2 = 2.5f;
    // The two records agree in core, name and bases. Their aux fields hold the same tags in
    // another order, and XF differs in value, so each comparison level can be seen to accept or
    // reject exactly that.
    auto a = makeRecord("r", 0, 10, 0, "4M", "ACGT",
                        auxBytes({"NMC" + le<uint8_t>(1), "XZZab" + std::string(1, '\0'), "XFf" + le(f1)}));
    auto b = makeRecord("r", 0, 10, 0, "4M", "ACGT",
                        auxBytes({"XFf" + le(f2), "XZZab" + std::string(1, '\0'), "NMC" + le<uint8_t>(1)}));
    // Starts at a value other than 0 to show that the call writes the core result.
    int core = 99;
    EXPECT_EQ(bam_compare_records(a.get(), b.get(), 0, nullptr, &core, false, 0), 0);
    EXPECT_EQ(core, 0);
    EXPECT_EQ(bam_compare_records(a.get(), b.get(), 1, nullptr, nullptr, false, 0), 0);
    // Same fields in another order, floats never compared by value.
    EXPECT_EQ(bam_compare_records(a.get(), b.get(), 4, nullptr, nullptr, false, 0), 0);
    std::vector<const char*> tags = {"NM", "XZ", "XF"};
    EXPECT_EQ(bam_compare_records(a.get(), b.get(), 2, &tags, nullptr, false, 0), 0);
    // Without a tag list the aux bytes are compared.
    EXPECT_NE(bam_compare_records(a.get(), b.get(), 2, nullptr, nullptr, false, 0), 0);

    // c differs from a in the last base, which level 1 already notices. d has the same bases and
    // differs only in its aux fields, where NM 1 sorts before NM 2.
    auto c = makeRecord("r", 0, 10, 0, "4M", "ACGA", auxBytes({"NMC" + le<uint8_t>(2)}));
    EXPECT_NE(bam_compare_records(a.get(), c.get(), 1, nullptr, nullptr, false, 0), 0);
    auto d = makeRecord("r", 0, 10, 0, "4M", "ACGT", auxBytes({"NMC" + le<uint8_t>(2)}));
    std::vector<const char*> nm = {"NM"};
    EXPECT_LT(bam_compare_records(a.get(), d.get(), 3, &nm, nullptr, false, 0), 0);
    // A tag that neither record has counts as equal, even though their NM values differ.
    std::vector<const char*> missing = {"XY"};
    EXPECT_EQ(bam_compare_records(a.get(), d.get(), 3, &missing, nullptr, false, 0), 0);

    // A BI value shorter than the read runs past the record.
    auto bad = makeRecord("q", 0, 10, 0, "4M", "ACGT", auxBytes({"BIZ!!"}));
    auto okBi = makeRecord("q", 0, 10, 0, "4M", "ACGT", auxBytes({"BIZ!!!!" + std::string(1, '\0')}));
    std::vector<const char*> bi = {"BI"};
    // The unterminated text ends the aux walk: the field is not found.
    EXPECT_EQ(bam_aux_find(bad.get(), "BI"), nullptr);
    // Overwriting the last byte ends the text, so the walk now finds BI. The comparison must then
    // notice by itself that the value is shorter than the read, and it throws.
    bad->data[bad->data_len - 1] = 0;  // "BIZ!" + NUL: terminated but 1 char for 4 bases
    EXPECT_THROW(bam_compare_records(bad.get(), okBi.get(), 2, &bi, nullptr, false, 0), std::runtime_error);
}

TEST(BamRecord, AuxAccessAppendAndRemove) {
    auto b = makeRecord("r", 0, 10, 0);
    // Takes away all spare room, so the first append has to grow the buffer. The data is 12 bytes:
    // 2 of name, 4 of CIGAR, 2 of packed bases and 4 of qualities.
    b->data = static_cast<uint8_t*>(realloc(b->data, size_t(b->data_len)));
    b->m_data = b->data_len;
    int32_t lAux = b->l_aux, dataLen = b->data_len;

    int32_t i = -123456;
    float f = 0.25f;
    double d = 1e-300;
    ASSERT_EQ(bam_aux_append(b.get(), "XI", 'i', 4, reinterpret_cast<uint8_t*>(&i)), 0);
    EXPECT_EQ(b->m_data, 32);  // the next power of two above 12 + 7
    ASSERT_EQ(bam_aux_append(b.get(), "XA", 'A', 1, reinterpret_cast<const uint8_t*>("q")), 0);
    ASSERT_EQ(bam_aux_append(b.get(), "XZ", 'Z', 6, reinterpret_cast<const uint8_t*>("hello")), 0);
    ASSERT_EQ(bam_aux_append(b.get(), "XF", 'f', 4, reinterpret_cast<uint8_t*>(&f)), 0);
    ASSERT_EQ(bam_aux_append(b.get(), "PG", 'Z', 4, reinterpret_cast<const uint8_t*>("bwa")), 0);
    // Element type s, a count of 2 in four little-endian bytes, then the 16-bit values -1 and 7.
    uint8_t arr[] = {'s', 2, 0, 0, 0, 0xff, 0xff, 7, 0};
    ASSERT_EQ(bam_aux_append(b.get(), "XB", 'B', 9, arr), 0);
    uint8_t u8 = 200;
    ASSERT_EQ(bam_aux_append(b.get(), "XC", 'C', 1, &u8), 0);

    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "XI")), -123456);
    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "XC")), 200);
    // An accessor used on a field of another type gives a neutral result: 0 for a number, null for
    // a text. A null field reads as 0 as well, so a missing tag needs no check before bam_aux_int.
    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "XZ")), 0);
    EXPECT_EQ(bam_aux_char(bam_aux_find(b.get(), "XA")), 'q');
    EXPECT_STREQ(bam_aux_string(bam_aux_find(b.get(), "XZ")), "hello");
    EXPECT_EQ(bam_aux_string(bam_aux_find(b.get(), "XI")), nullptr);
    EXPECT_DOUBLE_EQ(bam_aux_float(bam_aux_find(b.get(), "XF")), 0.25);
    EXPECT_EQ(bam_aux_find(b.get(), "YY"), nullptr);
    EXPECT_EQ(bam_aux_int(nullptr), 0);

    std::vector<const uint8_t*> tags;
    bam_aux_list(b.get(), &tags);
    std::string order;
    char text[64];
    std::vector<std::string> formatted;
    // The listed pointers stand at the tag letters, while bam_aux_find returns the type character
    // two bytes later. They point into the record's data, so an append that moves the buffer makes
    // them stale.
    for (const uint8_t* t : tags) {
        order += std::string(reinterpret_cast<const char*>(t), 2) + " ";
        bam_aux_format(text, sizeof text, t);
        formatted.push_back(text);
    }
    EXPECT_EQ(order, "XI XA XZ XF PG XB XC ");
    EXPECT_EQ(formatted, (std::vector<std::string>{"XI:i:-123456", "XA:A:q", "XZ:Z:hello", "XF:f:0.250000", "PG:Z:bwa",
                                                   "XB:B:-", "XC:i:200"}));
    // Room for five characters and the NUL: the output is cut and still terminated.
    char small[6];
    bam_aux_format(small, sizeof small, tags[2]);
    EXPECT_STREQ(small, "XZ:Z:");
    EXPECT_EQ(bam_aux_sprint(text, tags[0]), 12);

    // PG lies between other fields, so finding XC afterwards shows that the later bytes were moved
    // down as a whole.
    bam_aux_remove_pg(b.get());
    EXPECT_EQ(bam_aux_find(b.get(), "PG"), nullptr);
    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "XC")), 200);
    // Each field is looked up again just before its removal, as the removal before it may have
    // shifted the data. With all of them gone, both lengths must be back at the values saved at
    // the start.
    for (const char* t : {"XI", "XA", "XZ", "XF", "XB", "XC"}) bam_aux_remove(b.get(), bam_aux_find(b.get(), t));
    EXPECT_EQ(b->l_aux, lAux);
    EXPECT_EQ(b->data_len, dataLen);

    // 'd' (a double) sizes as 8 bytes in the walk, as its accessors read it.
    ASSERT_EQ(bam_aux_append(b.get(), "XD", 'd', 8, reinterpret_cast<uint8_t*>(&d)), 0);
    uint8_t* xd = bam_aux_find(b.get(), "XD");
    EXPECT_DOUBLE_EQ(bam_aux_double(xd), 1e-300);
    // The step back by 2 turns the type pointer into the tag pointer that bam_aux_format takes.
    // The result 13 is the length of "XD:d:0.000000"; 1e-300 is too small to show in six decimals.
    ASSERT_EQ(bam_aux_format(text, sizeof text, xd - 2), 13);
    EXPECT_STREQ(text, "XD:d:0.000000");
    EXPECT_EQ(bam_aux_value_size(xd), 8u);
    // ... so a field after it is found where it starts.
    ASSERT_EQ(bam_aux_append(b.get(), "XC", 'C', 1, &u8), 0);
    EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "XC")), 200);
    bam_aux_list(b.get(), &tags);
    EXPECT_EQ(tags.size(), 2u);
}

TEST(BamRecord, AuxDoubleCutShortIsNeverRead) {
    // A 'd' field with 4 of its 8 bytes at the end of the record: the walk
    // stops before it, so no accessor is handed a pointer that reads past
    // the data (the sanitizer build checks the reads).
    float f = 1.5f;
    for (char type : {'d', 'D'}) {
        auto b = makeRecord("r", 0, 10, 0, "4M", "ACGT",
                            auxBytes({"NMi" + le<int32_t>(3), std::string("XD") + type + le(f)}));
        // Without this cut, spare capacity behind the data could hide a read of the four bytes
        // that are not there.
        b->data = static_cast<uint8_t*>(realloc(b->data, size_t(b->data_len)));
        b->m_data = b->data_len;
        EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "NM")), 3) << type;
        EXPECT_EQ(bam_aux_find(b.get(), "XD"), nullptr) << type;
        std::vector<const uint8_t*> tags;
        bam_aux_list(b.get(), &tags);
        EXPECT_EQ(tags.size(), 1u) << type;
    }
}

TEST(BamRecord, AuxTextsOfEveryLengthAndPlace) {
    // The walk steps over texts a word at a time and loads the data's last
    // word whole: texts of 0 to 20 letters, last in the record or followed
    // by another field, after a short or a long field before them, each in
    // a buffer cut to the data (the sanitizer build checks every read), and
    // a last text without its NUL, which ends the walk.
    struct Place {
        const char* name;
        std::string before;
        bool fieldAfter;
        bool terminated;
    };
    const std::vector<Place> places = {
        {"last", "", false, true},
        {"followed", "", true, true},
        {"after a long text", "XLZ" + std::string(19, 'q') + std::string(1, '\0'), false, true},
        {"after an int", "NMC" + std::string(1, '\3'), true, true},
        {"unterminated", "", false, false},
        {"unterminated after an int", "NMC" + std::string(1, '\3'), false, false},
    };
    for (const Place& place : places) {
        for (int n = 0; n <= 20; ++n) {
            std::string text(size_t(n), 'a');
            for (int i = 0; i < n; ++i) text[size_t(i)] = char('a' + i % 26);
            std::string fields = place.before + "RGZ" + text;
            // Appended as a single character, since adding the literal "\0" would add nothing.
            if (place.terminated) fields += '\0';
            if (place.fieldAfter) fields += "XIi" + le<int32_t>(-7);
            auto b = makeRecord("r", 0, 10, 0, "4M", "ACGT", std::vector<uint8_t>(fields.begin(), fields.end()));
            b->data = static_cast<uint8_t*>(realloc(b->data, size_t(b->data_len)));
            b->m_data = b->data_len;
            const uint8_t* valueEnd = nullptr;
            const uint8_t* rg = bam_aux_find(b.get(), "RG", &valueEnd);
            SCOPED_TRACE(std::string(place.name) + ", " + std::to_string(n) + " letters");
            // A text that runs to the end of the data without a NUL counts as not found, also when
            // it is empty (n = 0).
            if (!place.terminated) {
                EXPECT_EQ(rg, nullptr);
                continue;
            }
            ASSERT_NE(rg, nullptr);
            EXPECT_EQ(bam_aux_string(rg), text);
            // The value end lies past the type character, n letters and the NUL, so an empty text
            // ends at rg + 2.
            EXPECT_EQ(valueEnd, rg + 1 + n + 1);
            if (place.fieldAfter) {
                EXPECT_EQ(bam_aux_int(bam_aux_find(b.get(), "XI")), -7);
            }
            EXPECT_EQ(bam_aux_find(b.get(), "YY"), nullptr);
        }
    }
}

// The aux walk one byte at a time, as the format reads: the field of `tag`
// (its type character) and the end of its value, or null when the walk meets
// a field that runs past the data first.
const uint8_t* plainAuxFind(const bam1_t* b, const char tag[2], const uint8_t** valueEnd) {
    const uint8_t* p = bam_aux(b);
    const uint8_t* end = b->data + b->data_len;
    // A field needs two tag letters and a type. One or two bytes left over at the end are not a
    // field.
    while (end - p >= 3) {
        const uint8_t* v = p + 3;
        const char type = char(std::toupper(p[2]));
        // Types not named below keep size 0, so the walk goes on right after the type character.
        ptrdiff_t size = 0;
        if (type == 'A' || type == 'C') size = 1;
        if (type == 'S') size = 2;
        if (type == 'I' || type == 'F') size = 4;
        if (type == 'D') size = 8;
        if (type == 'Z' || type == 'H') {
            const uint8_t* q = v;
            while (q < end && *q) ++q;
            if (q == end) return nullptr;
            size = q - v + 1;
        }
        if (type == 'B') {
            if (end - v < 5) return nullptr;
            uint32_t n;
            std::memcpy(&n, v + 1, 4);
            const std::string sub(1, char(v[0]));
            // An unknown element type counts as 0 bytes, so only the five bytes of element type
            // and count are stepped over and the elements are read as further fields.
            const int elem = std::string("cCA").find(sub) != std::string::npos   ? 1
                             : std::string("sS").find(sub) != std::string::npos  ? 2
                             : std::string("iIf").find(sub) != std::string::npos ? 4
                                                                                 : 0;
            size = 5 + ptrdiff_t(n) * elem;
        }
        // The fit is checked before the tag is compared, so a matching field whose value is cut
        // short gives null too.
        if (end - v < size) return nullptr;
        if (p[0] == uint8_t(tag[0]) && p[1] == uint8_t(tag[1])) {
            *valueEnd = v + size;
            return p + 2;
        }
        p = v + size;
    }
    return nullptr;
}

TEST(BamRecord, AuxWalkMatchesAPlainWalk) {
    // Random fields of every type (NUL bytes inside fixed values and arrays,
    // texts up to 150 bytes, repeated tags, upper- and lower-case types,
    // unknown types), records whose data holds fewer than 16 bytes and more,
    // each cut at every length into a buffer of exactly its size (the
    // sanitizer build checks every read): every tag found, or not, as the
    // plain walk finds it.
    std::mt19937 rng(116);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    const char* const tags[] = {"RG", "MD", "XA", "NM", "ZZ"};
    const std::string types = "AcCsSiIfdZZZzHhBbQ";
    for (int layout = 0; layout < 150; ++layout) {
        std::string aux;
        const int fields = pick(9);
        for (int f = 0; f < fields; ++f) {
            aux += tags[pick(5)];
            const char type = types[size_t(pick(int(types.size())))];
            aux += type;
            const char upper = char(std::toupper(type));
            // About a third of the bytes are forced to NUL, to catch a walk that takes a NUL
            // inside a fixed value or an array for the end of a text.
            auto bytes = [&](int n) {
                for (int i = 0; i < n; ++i) aux += pick(3) == 0 ? '\0' : char(pick(256));
            };
            if (upper == 'Z' || upper == 'H') {
                // A quarter of the texts may reach 150 letters and the rest stay below 20. The
                // letters are drawn from 1 to 255, so the only NUL is the one that ends the text.
                const int n = pick(4) == 0 ? pick(151) : pick(20);
                for (int i = 0; i < n; ++i) aux += char(1 + pick(255));
                aux += '\0';
            } else if (upper == 'B') {
                // '?' is an unknown element type, yet its elements are still written. Both walks
                // step over none of them and must then agree on how the leftover bytes read as
                // fields.
                const char sub = "cCsSiIfA?"[pick(9)];
                const uint32_t n = uint32_t(pick(7));
                aux += sub;
                aux += le(n);
                bytes(int(n) * (sub == 's' || sub == 'S' ? 2 : sub == 'i' || sub == 'I' || sub == 'f' ? 4 : 1));
            } else {
                bytes(upper == 'A' || upper == 'C' ? 1 : upper == 'S' ? 2 : upper == 'D' ? 8 : upper == 'Q' ? 0 : 4);
            }
        }
        // Every third layout has a name of one to four letters and no CIGAR or bases, which leaves
        // at most five bytes before the aux data, so short cuts stay below 16 bytes in all.
        const bool tiny = layout % 3 == 0;
        auto full = makeRecord(std::string(size_t(1 + pick(tiny ? 4 : 30)), 'r'), 0, 10, 0, tiny ? "" : "4M",
                               tiny ? "" : "ACGT", std::vector<uint8_t>(aux.begin(), aux.end()));
        const int32_t auxStart = full->data_len - int32_t(aux.size());
        for (int32_t cut = 0; cut <= int32_t(aux.size()); ++cut) {
            // Copies the struct alone. data is pointed at a new buffer before use, so the free at
            // the end of the pass releases only the cut copy and full stays intact for the next
            // cut.
            bam1_t b = *full;
            b.data_len = auxStart + cut;
            b.l_aux = cut;
            b.m_data = b.data_len;
            b.data = static_cast<uint8_t*>(std::malloc(size_t(b.data_len)));
            ASSERT_NE(b.data, nullptr);
            std::memcpy(b.data, full->data, size_t(b.data_len));
            // YY is not among the generated tags, so looking for it normally drives the walk over
            // all fields to the end or to the cut.
            for (const char* tag : {"RG", "MD", "XA", "NM", "ZZ", "YY"}) {
                const uint8_t *end = nullptr, *plainEnd = nullptr;
                const uint8_t* found = bam_aux_find(&b, tag, &end);
                const uint8_t* plain = plainAuxFind(&b, tag, &plainEnd);
                EXPECT_EQ(found, plain) << "layout " << layout << ", cut " << cut << ", tag " << tag;
                if (found && found == plain) {
                    EXPECT_EQ(end, plainEnd) << "layout " << layout << ", cut " << cut;
                }
            }
            std::free(b.data);
        }
    }
}

TEST(BamRecord, RecordEndAtTheLastPosition) {
    // pos + 1 and pos + reference length are formed in 64 bits.
    auto b = makeRecord("r", 0, 10, 0, "", "");
    // Without a CIGAR the record counts as one base long, so its end is 2147483648, which fits
    // uint32_t but not int. The second record ends at exactly INT32_MAX after its four bases.
    b->core.pos = INT32_MAX;
    EXPECT_EQ(bam_record_end(b.get()), uint32_t(INT32_MAX) + 1);
    auto m = makeRecord("m", 0, 10, 0, "4M");
    m->core.pos = INT32_MAX - 4;
    EXPECT_EQ(bam_record_end(m.get()), uint32_t(INT32_MAX));
}

TEST(BamRecord, BasesPackAndUnpack) {
    // Seven bases leave half of the last byte unused, which tests the odd count. The missing
    // quality pointer shows as 0xff in the first quality byte.
    auto b = makeRecord("r", 0, 10, 0, "7M", "ACGTNac");
    char out[8] = {};
    bam_decode_seq(b.get(), out, false);
    EXPECT_EQ(std::string(out, 7), "ACGTN==");  // lower case is not in the code table
    EXPECT_EQ(bam_qual(b.get())[0], 0xff);

    // For a reverse-strand record with the last argument true, the bases are stored as the reverse
    // complement: AACGTTM becomes KAACGTT, as M (A or C) pairs with K (G or T). Decoding with true
    // undoes this, and with false it gives the bases as stored.
    b->core.flag = BAM_FREVERSE;
    bam_encode_seq(b.get(), "AACGTTM", true);
    bam_decode_seq(b.get(), out, false);
    EXPECT_EQ(std::string(out, 7), "KAACGTT");
    bam_decode_seq(b.get(), out, true);
    EXPECT_EQ(std::string(out, 7), "AACGTTM");

    // Every code in both halves of a byte, an even and an odd count.
    for (const std::string& bases : {std::string("=ACMGRSVTWYHKDBNNBDKHYWTVSRGMCA="), std::string("NBDKHYWTVSRGMCA")}) {
        // In the 32-letter text each letter stands at one even and one odd index, as A does at 1
        // and 30, so it is packed into both halves of a byte.
        auto all = makeRecord("r", 0, 10, 0, std::to_string(bases.size()) + "M", bases);
        std::string decoded(bases.size(), ' ');
        bam_decode_seq(all.get(), decoded.data(), false);
        EXPECT_EQ(decoded, bases);
    }
}

TEST(BamRecord, CopyDupAndBuild) {
    auto b = makeRecord("read1", 2, 1000, BAM_FPAIRED, "50M", std::string(50, 'G'));
    EXPECT_EQ(b->core.bin, 4681);  // [1000, 1050) lies in the first 16 kb bin: 4681 + (1000 >> 14)
    // The stored name length includes the NUL: five letters and one.
    EXPECT_EQ(b->core.l_qname, 6);
    EXPECT_TRUE(bam_lengths_valid(b.get()));
    BamRecordPtr dup(bam_dup_record(b.get()));
    // A duplicate is allocated at exactly the size of its data, without spare room.
    EXPECT_EQ(dup->m_data, b->data_len);
    EXPECT_EQ(bam_compare_records(b.get(), dup.get(), 5, nullptr, nullptr, false, 0), 0);
    BamRecordPtr copy = makeBamRecord();
    ASSERT_EQ(bam_copy_record(copy.get(), b.get()), copy.get());
    EXPECT_EQ(std::memcmp(copy->data, b->data, size_t(b->data_len)), 0);
    // A record without a position covers [-1, 0), which gives 4681 + (-1 >> 14) = 4680.
    EXPECT_EQ(bam_reg2bin(uint32_t(-1), 0), 4680);

    // Each flag already describes the other read correctly, so the first call must change nothing.
    // Once f2 is cleared, its read is no longer reversed and f1 loses BAM_FMREVERSE, while f2
    // gains BAM_FMUNMAP because the first read is still unmapped.
    uint16_t f1 = BAM_FUNMAP | BAM_FMREVERSE, f2 = BAM_FREVERSE | BAM_FMUNMAP;
    bam_sync_mate_flags(&f1, &f2);
    EXPECT_EQ(f1, BAM_FUNMAP | BAM_FMREVERSE);
    EXPECT_EQ(f2, BAM_FREVERSE | BAM_FMUNMAP);
    f2 = 0;
    bam_sync_mate_flags(&f1, &f2);
    EXPECT_EQ(f1, BAM_FUNMAP);
    EXPECT_EQ(f2, BAM_FMUNMAP);

    // The length runs from 100, the start of the forward read, to 400, the end of the reverse one.
    // It is negative when seen from the reverse read, and 0 when the reads lie on different
    // references or one is unmapped.
    EXPECT_EQ(bam_template_length(0, 0, 100, 200, 0, BAM_FREVERSE, 300, 400), 300);
    EXPECT_EQ(bam_template_length(0, BAM_FREVERSE, 300, 400, 0, 0, 100, 200), -300);
    EXPECT_EQ(bam_template_length(0, 0, 100, 200, 1, 0, 100, 200), 0);
    EXPECT_EQ(bam_template_length(0, BAM_FUNMAP, 100, 200, 0, 0, 100, 200), 0);
}

TEST(BamRecord, LengthValidation) {
    auto b = makeRecord("r", 0, 10, 0);
    EXPECT_TRUE(bam_lengths_valid(b.get()));
    struct Case {
        const char* name;
        void (*mutate)(bam1_t*);
    } cases[] = {
        {"no name", [](bam1_t* r) { r->core.l_qname = 0; }},
        {"name without NUL", [](bam1_t* r) { r->data[1] = 'x'; }},
        {"negative bases", [](bam1_t* r) { r->core.l_qseq = -1; }},
        {"cigar past data", [](bam1_t* r) { r->core.n_cigar = 100; }},
        {"bases past data", [](bam1_t* r) { r->core.l_qseq = 100; }},
    };
    for (const auto& c : cases) {
        // Each case damages its own duplicate, so the failures stay independent. The data has only
        // 12 bytes, so 100 CIGAR elements or 100 bases cannot fit, and data[1] is the NUL of the
        // name "r".
        BamRecordPtr r(bam_dup_record(b.get()));
        c.mutate(r.get());
        EXPECT_FALSE(bam_lengths_valid(r.get())) << c.name;
    }
}

}  // namespace bam1_test
