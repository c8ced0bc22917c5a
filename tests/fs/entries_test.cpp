// Hand-made directory entries: deleted and kanji-marked names, volume labels, the
// end marker, and long names whose sequence is broken in every way a careless
// writer or a damaged card can break it. A broken long name is dropped: the entry
// lists under its 8.3 name, which opens it.
#include <gtest/gtest.h>

#include "fat_fixture.h"

namespace {

// Builds directories out of raw 32-byte entries and checks what the module lists from them. The
// small builders derive damaged variants of one three-member long name, and the table pairs each
// set of entries with the names expected. The first test patches each set over the root of a blank
// card, mounts it and compares the listing. The other two patch cards that make-card filled: one
// spoils a real long name, the other chains a directory past the size limit.
std::vector<Entry> join(std::initializer_list<std::vector<Entry>> parts) {
    std::vector<Entry> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const char LONGNA[] = "LONGNA~1GCO";
// Takes (35 + 12) / 13 = 3 members: two full ones and a last one with 9 characters, a NUL and
// three 0xFFFF fillers.
const std::u16string LONG_NAME = u"a long name, in three members.gcode";  // 35 characters

Entry file(const char name11[12]) { return short_entry(name11, 0x20); }

std::vector<Entry> with_long_name(const std::u16string &name, const char name11[12]) {
    std::vector<Entry> e = long_entries(name, name11);
    e.push_back(file(name11));
    return e;
}

// The long name's members with one changed.
std::vector<Entry> long_name_changed(size_t member, size_t at, uint8_t value) {
    // The members lie last first, as on a card: index 0 is member 3 with the 0x40 flag, 1 is
    // member 2, 2 is member 1, and 3 is the short entry. `at` is a byte offset within the 32-byte
    // entry, such as 0 for the sequence number or 13 for the checksum.
    std::vector<Entry> e = with_long_name(LONG_NAME, LONGNA);
    e[member][at] = value;
    return e;
}

std::vector<Entry> long_name_without(size_t member) {
    std::vector<Entry> e = with_long_name(LONG_NAME, LONGNA);
    // The short entry and the members left keep their bytes, so the gap shows only in the sequence
    // numbers.
    e.erase(e.begin() + long(member));
    return e;
}

std::vector<Entry> long_name_swapped() {
    std::vector<Entry> e = with_long_name(LONG_NAME, LONGNA);
    // The sequence now runs 3, 1, 2 before the short entry.
    std::swap(e[1], e[2]);
    return e;
}

Entry deleted(Entry e) {
    // Only the first byte changes, as when a file is deleted on a card; the rest of the name stays
    // readable behind it.
    e[0] = 0xE5;
    return e;
}

// The pairs stand in directory order, and an empty second name means that no long name may be
// reported.
struct Listing {
    const char *what;
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> listed;  // fname, lfname
};

const std::string LISTED_LONG = "a long name, in three members.gcode";

// Built at program start from LONG_NAME and LISTED_LONG, which must stay defined above it. The
// length cases sit around the limits of 20 members and 255 characters: 270 characters need 21
// members, 260 fill 20 exactly and leave no room for a NUL, and 255 put 8 in the twentieth. Case
// flags 0x18 ask for lower case in both the name and the extension.
const Listing listings[] = {
    {"a long name", with_long_name(LONG_NAME, LONGNA), {{"LONGNA~1.GCO", LISTED_LONG}}},
    {"deleted entry", {deleted(file("OLD     TXT")), file("KEEP    TXT")}, {{"KEEP.TXT", ""}}},
    {"0x05 stands for 0xE5",
     {file("\x05"
           "ABC    TXT")},
     {{"\xE5"
       "ABC.TXT",
       ""}}},
    {"volume label", {short_entry("MY CARD    ", 0x08), file("A       TXT")}, {{"A.TXT", ""}}},
    {"archived volume label",
     {short_entry("MY CARD    ", 0x28), file("A       TXT")},
     {{"A.TXT", ""}}},
    {"end marker", {file("A       TXT"), Entry(32, 0), file("B       TXT")}, {{"A.TXT", ""}}},
    {"blank first character", {file(" ABC    TXT"), file("B       TXT")}, {{"B.TXT", ""}}},
    {"control character and slash in a short name", {file("A\x01/B    TXT")}, {{"A??B.TXT", ""}}},
    {"case flags over code page 437 letters",
     {short_entry("\x90T\x90     \x8E\x99\x9A", 0x20, 0, 0, 0x18)},
     {{"\x82t\x82.\x84\x94\x81", ""}}},
    {"checksum wrong in every member",
     [] {
         // The members carry the checksum of LONGNA~2GCO and agree with each other; only the
         // swapped short entry proves them wrong.
         std::vector<Entry> e = with_long_name(LONG_NAME, "LONGNA~2GCO");
         e.back() = file(LONGNA);
         return e;
     }(),
     {{"LONGNA~1.GCO", ""}}},
    {"checksum wrong in one member", long_name_changed(1, 13, 0x00), {{"LONGNA~1.GCO", ""}}},
    {"last member without its flag", long_name_changed(0, 0, 0x03), {{"LONGNA~1.GCO", ""}}},
    {"last member missing", long_name_without(0), {{"LONGNA~1.GCO", ""}}},
    {"middle member missing", long_name_without(1), {{"LONGNA~1.GCO", ""}}},
    {"first member missing", long_name_without(2), {{"LONGNA~1.GCO", ""}}},
    {"members out of order", long_name_swapped(), {{"LONGNA~1.GCO", ""}}},
    {"member with a cluster", long_name_changed(1, 26, 0x05), {{"LONGNA~1.GCO", ""}}},
    {"member of another type", long_name_changed(2, 12, 0x01), {{"LONGNA~1.GCO", ""}}},
    {"NUL inside the name", long_name_changed(1, 1, 0x00), {{"LONGNA~1.GCO", ""}}},
    {"first member twice",
     join({long_entries(LONG_NAME, LONGNA), {long_entries(LONG_NAME, LONGNA)[2], file(LONGNA)}}),
     {{"LONGNA~1.GCO", ""}}},
    {"21 members", with_long_name(std::u16string(270, u'x'), LONGNA), {{"LONGNA~1.GCO", ""}}},
    {"260 characters in 20 members",
     with_long_name(std::u16string(260, u'x'), LONGNA),
     {{"LONGNA~1.GCO", ""}}},
    {"255 characters in 20 members",
     with_long_name(std::u16string(255, u'x'), LONGNA),
     {{"LONGNA~1.GCO", std::string(255, 'x')}}},
    {"orphaned by a deleted short entry",
     join({long_entries(LONG_NAME, LONGNA), {deleted(file(LONGNA)), file(LONGNA)}}),
     {{"LONGNA~1.GCO", ""}}},
    {"orphaned by a volume label",
     join({long_entries(LONG_NAME, LONGNA), {short_entry(LONGNA, 0x08), file(LONGNA)}}),
     {{"LONGNA~1.GCO", ""}}},
    {"orphan members before a whole long name",
     join({{long_entries(u"stray one.gcode", LONGNA).front()}, with_long_name(LONG_NAME, LONGNA)}),
     {{"LONGNA~1.GCO", LISTED_LONG}}},
    {"long name on a short name beginning 0x05",
     with_long_name(u"\u00e5 ring.gcode",
                    "\x05"
                    "RING~1 GCO"),
     {{"\xE5"
       "RING~1.GCO",
       "\x86 ring.gcode"}}},
    {"control characters, slashes and unpaired halves read as '?'",
     with_long_name(u"a/b\\c\u0001d\u007f\xD834\xDD1E.gcode", "ABCD~1  GCO"),
     {{"ABCD~1.GCO", "a?b?c?d???.gcode"}}},
    {"long name of a directory",
     join({long_entries(u"Subfolder", "SUBFOL~1   "), {short_entry("SUBFOL~1   ", 0x10)}}),
     {{"SUBFOL~1", "Subfolder"}}},
};

TEST(Entries, ListAsTheyShould) {
    const std::string blank = make_card({"--fat 16", {}, {}});
    for (const Listing &l : listings) {
        SCOPED_TRACE(l.what);
        // The card goes in again for each listing: the blank root behind the patched entries ends
        // the directory, so leftovers of a longer listing would show up as extra names.
        card::insert(card::SD1, blank);
        write_entries(card::SD1, geometry(card::SD1).root_dir(), l.entries);
        ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
        FRESULT r;
        const std::vector<Listed> got = list_dir("SD1:", &r);
        EXPECT_EQ(r, FR_OK);
        std::vector<std::pair<std::string, std::string>> names;
        // Only the two names are compared; size and attributes play no part here.
        for (const Listed &e : got) names.push_back({e.fname, e.lfname});
        EXPECT_EQ(names, l.listed);
    }
}

TEST(Entries, BrokenLongNameStillOpensByItsShortName) {
    card::insert(card::SD1,
                 make_card({"--fat 12", {}, {{"a long name, in three members.gcode", "G28\n"}}}));
    const Geometry g = geometry(card::SD1);
    // The long name is the root's first item, so offset 32 is its second entry, member 2 of 3. The
    // patch comes before f_mount, so the module cannot be holding the old sector.
    card::patch(card::SD1, g.root_dir() + 32 + 13, {0x00});  // checksum of the middle member
    ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
    const std::vector<Listed> got = list_dir("SD1:");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].lfname, "");
    EXPECT_EQ(read_file("SD1:/" + got[0].fname), "G28\n");
    FIL f;
    // With the long name dropped, nothing in the directory matches it any more, though the file is
    // still there.
    EXPECT_EQ(f_open(&f, "SD1:/a long name, in three members.gcode", FA_READ), FR_NO_FILE);
}

// A directory of more entries than a FAT directory may hold ends at 65536 entries.
TEST(Entries, ListingStopsAt65536Entries) {
    card::insert(card::SD1, make_card({"--fat 12 --cluster 65536", {"big"}, {}}));
    const Geometry g = geometry(card::SD1);
    std::vector<Entry> root_entries = {short_entry("BIG        ", 0x10, 0, 0)};
    // The limit is 65536 / 2048 = 32 clusters, so the chain needs one more for the listing to be
    // stopped by the limit and not by the end of the chain.
    const uint32_t first = 3, clusters = 33;  // 33 clusters of 2048 entries
    // The low byte is enough for cluster 3; the other cluster bytes were set to 0 above.
    root_entries[0][26] = uint8_t(first);
    write_entries(card::SD1, g.root_dir(), root_entries);
    // 16 entries of 32 bytes fill a sector. None begins with a zero byte, so no end marker stops
    // the listing early; the repeated name does not matter, as the test only counts.
    const std::vector<uint8_t> sector = [] {
        std::vector<uint8_t> s;
        for (int i = 0; i < 16; i++) {
            const Entry e = short_entry("FILE    TXT", 0x20);
            s.insert(s.end(), e.begin(), e.end());
        }
        return s;
    }();
    for (uint32_t c = 0; c < clusters; c++) {
        // Links cluster 3 to 4 and so on up to 35, which gets the end mark 0xFFF.
        set_fat(card::SD1, g, first + c, c + 1 < clusters ? first + c + 1 : 0xFFF);
        for (uint64_t s = 0; s < g.cluster_bytes(); s += 512)
            card::patch(card::SD1, g.cluster_offset(first + c) + s, sector);
    }
    ASSERT_EQ(f_mount(&volume, "SD1:", 1), FR_OK);
    FRESULT r;
    // list_dir would accept one entry more before it gave up, so exactly 65536 shows that the
    // module itself ended the listing.
    EXPECT_EQ(list_dir("SD1:/big", &r).size(), 65536u);
    EXPECT_EQ(r, FR_OK);
}

}  // namespace
