// The registration resource: its exact bytes in the module file (the Linux
// module's ".pipl" section, the Windows module's "PIPL" resource), their
// agreement with what global set-up reports, and the host's loading by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "kvhost/kvhost.h"
#include "kvhost/module.h"
#include "kvhost/registration.h"
#include "resources/registration.h"
#include "tests/effect/expected_version.h"
#include "tests/effect/pe_resources.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Low byte first, whatever the byte order of the build machine: 0x8040 gives 0x40, 0x80. The
// braces build the string from a list of chars, so a zero byte is kept and does not end it.
std::string Le16(uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(uint16_t(v)) + Le16(uint16_t(v >> 16)); }
std::string Zeros(size_t n) { return std::string(n, '\0'); }
// One length byte, then the text with no terminator. The length must fit that byte, so s may hold
// at most 255 characters. "NRVN DEFOCARA" has 13 characters and gives 14 bytes, which the table
// fills up to 16 with Zeros(2).
std::string Pascal(std::string_view s) { return char(s.size()) + std::string(s); }

// Every property as the host expects it: key as read, declared length, data.
struct Expected {
    const char* key;
    // Counts zeros that belong to the data, such as the three after the name (1 + 36 + 3 = 40),
    // but not the fill up to the next multiple of four.
    uint32_t length;
    std::string data;  // without the padding after the declared length
};
// The order of the rows is part of the expectation: the tests below find a property's offset by
// adding up the sizes of the rows before it. A row added or moved here must match the resource,
// and the property counts written as 13 must follow.
const std::vector<Expected>& ExpectedProperties() {
    static const std::vector<Expected> table = {
        {"kind", 4, "TKFe"},
        {"name", 40, Pascal("$$$/KV/Effect/Name/Defocara=Defocara") + Zeros(3)},
        {"catg", 44, Pascal("$$$/KV/Effect/Category/3DChannel=3D Channel")},
        {"8664", 16, "EffectMainExtra" + Zeros(1)},
        {"ePVR", 4, Le16(2) + Le16(0)},
        {"eSVR", 4, Le16(13) + Le16(10)},
        {"eVER", 4, Le32(testing_kv::kExpectedVersionWord)},
        {"eINF", 2, Le16(0)},
        {"eGLO", 4, Le32(0x00008040)},
        {"eGL2", 4, Le32(0x00001400)},
        {"eMNA", 16, Pascal("NRVN DEFOCARA") + Zeros(2)},
        {"kvFL", 4, Le32(1)},
        {"kvRD", 4, Le32(0)},
    };
    return table;
}

// Keys lie in the file back to front, so "kind" is stored as "dnik". Exactly four characters are
// read, so s must have at least four.
std::string Reverse4(const char* s) { return {s[3], s[2], s[1], s[0]}; }

// A file that cannot be opened gives an empty vector and no error; callers notice it by what they
// then fail to find in the bytes.
Bytes ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void WriteAll(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

#if defined(DEFOCARA_WINDOWS_DLL)
constexpr const char* kWindowsDll = DEFOCARA_WINDOWS_DLL;
#else
constexpr const char* kWindowsDll = "";
#endif

// ---------------------------------------------------------------- the bytes

// Where the bytes come from: the module this build made, read as the host
// reads it (ELF section here, PE resource under Windows), and, on Linux,
// the cross-built Windows DLL read by our own PE reader.
enum class Source { Module, WindowsDllFile };

// On failure returns nothing and leaves the reason in error, which SetUp prints.
std::optional<Bytes> Load(Source s, std::string* error) {
    Bytes b;
    if (s == Source::Module) {
        if (!kvhost::ReadRegistrationBytes(DEFOCARA_MODULE_PATH, &b, error)) return std::nullopt;
        return b;
    }
    auto pe = testing_kv::PeFile::Open(kWindowsDll, error);
    if (!pe) return std::nullopt;
    // The argument types matter: a string asks for a resource type by name, a uint16_t for one by
    // number. Here the type is named and the resource itself is numbered, in language 1033.
    auto r = pe->Resource(std::string("PIPL"), uint16_t(16000), 1033);
    if (!r) *error = "no PIPL/16000/1033 resource";
    return r;
}

// GoogleTest finds this by argument lookup and uses it to show the parameter in its messages.
void PrintTo(Source s, std::ostream* os) {
    *os << (s == Source::Module ? "module file" : "Windows DLL file");
}

// Runs each test once per Source, with the raw registration bytes loaded afresh into the fixture
// beforehand.
class RegistrationBytes : public ::testing::TestWithParam<Source> {
protected:
    void SetUp() override {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies may
        // rely on bytes being filled.
        if (GetParam() == Source::WindowsDllFile && !*kWindowsDll)
            GTEST_SKIP() << "no Windows DLL configured (DEFOCARA_WINDOWS_DLL)";
        std::string error;
        auto b = Load(GetParam(), &error);
        ASSERT_TRUE(b) << error;
        bytes = *b;
    }
    Bytes bytes;
};

// Walks the bytes with the table as its ruler: each row is compared at the offset where the
// previous one ended, and the walk must end exactly at the last byte.
TEST_P(RegistrationBytes, HeaderAndEveryPropertyAsTheHostExpects) {
    ASSERT_GE(bytes.size(), 10u);
    // The ten header bytes are a 16-bit format version, a 32-bit zero and the 32-bit property
    // count, which therefore starts at byte 6.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 10), Le16(1) + Le32(0) + Le32(13));
    size_t at = 10;
    for (const Expected& e : ExpectedProperties()) {
        SCOPED_TRACE(e.key);
        // Checks the row against itself first, so a miscounted length in the table is not mistaken
        // for a wrong resource.
        ASSERT_EQ(e.data.size(), e.length);  // the table itself
        // The grid is counted from the first property, not from the start of the bytes: offset 10
        // itself is not a multiple of 4.
        EXPECT_EQ((at - 10) % 4, 0u) << "property starts off the 4-byte grid";
        // Rounds up to a multiple of four: 2 becomes 4, while 40 stays 40.
        const size_t padded = (e.length + 3) / 4 * 4;
        // Must come before the slices below, which would otherwise run past the end of a short
        // resource.
        ASSERT_LE(at + 16 + padded, bytes.size());
        const std::string head(bytes.begin() + long(at), bytes.begin() + long(at + 16));
        // Sixteen bytes come before the data: signature, reversed key, a zero word and the length
        // without padding.
        EXPECT_EQ(head, "MIB8" + Reverse4(e.key) + Le32(0) + Le32(e.length));
        const std::string data(bytes.begin() + long(at + 16),
                               bytes.begin() + long(at + 16 + padded));
        // The padding is compared as well and must be zeros; for "eINF" that is two bytes after
        // its two bytes of data.
        EXPECT_EQ(data, e.data + Zeros(padded - e.length));
        at += 16 + padded;
    }
    EXPECT_EQ(at, bytes.size()) << "bytes after the last property";
}

TEST_P(RegistrationBytes, IdenticalToTheBytesBuiltFromTheTable) {
    // The table above is written out by hand, whereas kBytes comes from the resource header.
    // Together the two tests tie the file, the table and kBytes to each other, which the patching
    // test needs to find its offsets.
    const auto& built = kv::registration::kBytes;
    EXPECT_EQ(bytes, Bytes(built.begin(), built.end()));
}

INSTANTIATE_TEST_SUITE_P(, RegistrationBytes,
                         ::testing::Values(Source::Module, Source::WindowsDllFile),
                         [](const auto& p) {
                             // Becomes part of the test name, where spaces are not allowed, so it
                             // differs from the text PrintTo gives.
                             return p.param == Source::Module ? "ModuleFile" : "WindowsDll";
                         });

// ---------------------------------------------------------------- the host's reading

TEST(Registration, ParsedAsTheHostReadsIt) {
    kvhost::Registration reg;
    std::string error;
    ASSERT_TRUE(kvhost::ReadRegistration(DEFOCARA_MODULE_PATH, &reg, &error)) << error;
    EXPECT_EQ(reg.format_version, 1);
    EXPECT_EQ(reg.properties.size(), 13u);
    // The data holds "TKFe"; like the keys, the kind is stored back to front.
    EXPECT_EQ(reg.kind, "eFKT");
    // The stored string is "$$$/KV/Effect/Name/Defocara=Defocara"; what the host shows is the part
    // after the equals sign. The category is read the same way.
    EXPECT_EQ(reg.name, "Defocara");
    EXPECT_EQ(reg.category, "3D Channel");
    EXPECT_EQ(reg.entry_point, "EffectMainExtra");
    EXPECT_EQ(reg.match_name, "NRVN DEFOCARA");
    // Two 16-bit halves, major first: the data Le16(2) + Le16(0) reads as 2.0.
    EXPECT_EQ(reg.property_list_version, std::make_pair(2, 0));
    EXPECT_EQ(reg.host_interface_version, std::make_pair(13, 10));
    const std::string text = kvhost::DescribeRegistration(reg);
    for (const char* s : {"eFKT", "Defocara", "3D Channel", "EffectMainExtra", "NRVN DEFOCARA",
                          "13.10", testing_kv::kExpectedVersionWordText, "0x00008040", "0x00001400"})
        EXPECT_NE(text.find(s), std::string::npos) << s << " missing from:\n" << text;
}

// Version and flags agree with what global set-up reports, and the host
// finds the entry point by the name the resource gives.
TEST(Registration, AgreesWithGlobalSetup) {
    std::string error;
    auto host = kvhost::Host::LoadRegistered(DEFOCARA_MODULE_PATH, &error);
    ASSERT_TRUE(host) << error;
    ASSERT_TRUE(host->registration());
    ASSERT_EQ(host->GlobalSetup(), 0);
    // A reference into the host, so it is valid only while host lives.
    const kvhost::Registration& reg = *host->registration();
    EXPECT_EQ(reg.version, host->out().version);
    EXPECT_EQ(reg.flags, host->out().flags);
    EXPECT_EQ(reg.flags2, host->out().flags2);
    EXPECT_TRUE(host->registration_warnings().empty())
        << ::testing::PrintToString(host->registration_warnings());
    // The entry the resource names is exported and answers.
    EXPECT_TRUE(kvhost::Module::Open(DEFOCARA_MODULE_PATH, &error, reg.entry_point)) << error;
    EXPECT_EQ(host->About(), 0);
    EXPECT_NE(host->Message().find("Defocara"), std::string::npos);
    // Set-down has to come before the ledger check, so that what set-up took has been given back
    // by then.
    EXPECT_EQ(host->GlobalSetdown(), 0);
    EXPECT_TRUE(host->ledger().Balanced()) << host->ledger().Unbalanced();
}

// A copy of the module with one property's data changed: the host must
// refuse what is not an effect or names a missing entry point, and warn
// when set-up reports something else than the resource.
struct PatchCase {
    // Also serves as the test name's suffix and as part of the temporary directory's name, so it
    // must be unique and made of letters and digits.
    const char* name;
    const char* key;      // property whose data changes; null: none
    std::string data;     // the new data (same length)
    const char* refusal;  // part of the load error; null: loads
    const char* warning;  // part of the one warning after set-up; null: none
};

void PrintTo(const PatchCase& c, std::ostream* os) { *os << c.name; }

class RegistrationPatched : public ::testing::TestWithParam<PatchCase> {};

TEST_P(RegistrationPatched, HostActsOnWhatTheResourceSays) {
    const PatchCase& c = GetParam();
    Bytes file = ReadAll(DEFOCARA_MODULE_PATH);
    const auto& built = kv::registration::kBytes;
    // Searching the whole file for the known bytes finds the resource without parsing the ELF or
    // PE structure around it.
    auto it = std::search(file.begin(), file.end(), built.begin(), built.end());
    ASSERT_NE(it, file.end()) << "registration bytes not found in the module file";
    if (c.key) {
        // The same walk as in the header test. For "8664" the rows before it take 20, 56 and 60
        // bytes, so it starts at 10 + 136 = 146 and its data at 162.
        size_t at = 10;
        bool found = false;
        for (const Expected& e : ExpectedProperties()) {
            if (std::string(e.key) == c.key) {
                // The data is overwritten in place; another length would spill into the next
                // property or leave old bytes behind.
                ASSERT_EQ(c.data.size(), e.length);
                std::copy(c.data.begin(), c.data.end(), it + long(at + 16));
                found = true;
                break;
            }
            at += 16 + (e.length + 3) / 4 * 4;
        }
        ASSERT_TRUE(found) << c.key;
    }
    // The case name keeps the copies of different cases apart when they run at the same time.
    const fs::path dir = fs::temp_directory_path() /
                         ("defocara_reg_" + std::string(c.name) + "_" +
                          std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::create_directories(dir);
    const std::string path = (dir / fs::path(DEFOCARA_MODULE_PATH).filename()).string();
    WriteAll(path, file);
    // The copy carries the changed resource (debug data may hold the bytes too).
    Bytes patched(it, it + long(built.size())), read;
    ASSERT_TRUE(kvhost::ReadRegistrationBytes(path, &read, nullptr));
    // Shows that the place patched is the one the reader uses. Without this, a match elsewhere in
    // the file would leave the host loading unchanged data.
    ASSERT_EQ(read, patched);
    {
        // The host lives in this inner block so that it is gone before the directory is removed;
        // Windows does not delete a DLL that is still loaded.
        std::string error;
        auto host = kvhost::Host::LoadRegistered(path, &error);
        if (c.refusal) {
            EXPECT_FALSE(host);
            EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        } else {
            ASSERT_TRUE(host) << error;
            ASSERT_EQ(host->GlobalSetup(), 0);
            const auto& w = host->registration_warnings();
            if (c.warning) {
                // One property was changed, so exactly one warning is due; a second would mean
                // that an untouched property disagrees too.
                ASSERT_EQ(w.size(), 1u) << ::testing::PrintToString(w);
                EXPECT_NE(w[0].find(c.warning), std::string::npos) << w[0];
            } else {
                EXPECT_TRUE(w.empty()) << ::testing::PrintToString(w);
            }
            EXPECT_EQ(host->GlobalSetdown(), 0);
        }
    }
    // With an error code, a failed clean-up does not throw and so does not fail the test.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// "Unchanged" shows that a plain copy loads without warnings, so the other outcomes come from the
// patch. The changes are small: one letter in the kind and in the entry name, one added to the
// version, and one more bit in each flag word (0x8040 to 0x8041, 0x1400 to 0x1C00).
INSTANTIATE_TEST_SUITE_P(
    , RegistrationPatched,
    ::testing::Values(
        PatchCase{"Unchanged", nullptr, "", nullptr, nullptr},
        PatchCase{"NotAnEffect", "kind", "TLFe", "not an effect", nullptr},
        PatchCase{"EntryRenamed", "8664", "EffectMainExtrb" + Zeros(1), "EffectMainExtrb",
                  nullptr},
        PatchCase{"VersionDiffers", "eVER", Le32(testing_kv::kExpectedVersionWord + 1), nullptr, "eVER"},
        PatchCase{"FlagsDiffer", "eGLO", Le32(0x00008041), nullptr, "eGLO"},
        PatchCase{"SecondFlagsDiffer", "eGL2", Le32(0x00001C00), nullptr, "eGL2"}),
    [](const auto& p) { return std::string(p.param.name); });

// Damaged bytes are refused, never read past.
TEST(Registration, DamagedBytesAreRefused) {
    const Bytes good(kv::registration::kBytes.begin(), kv::registration::kBytes.end());
    // 20 is the 16 bytes before the data plus 4 bytes of data.
    const size_t last = good.size() - 20;  // the last property ("kvRD") starts here
    struct Damage {
        const char* name;
        std::function<void(Bytes&)> apply;
    };
    // Byte 6 is the low byte of the count, 13 in good bytes: 14 asks for a property that is not
    // there, and 12 leaves 20 bytes over. Cutting 8 bytes leaves 12 of the last property, less
    // than its 16-byte head. Its length field is at last + 12 to last + 15: the low byte turns 4
    // into 255, the high byte into 0xFF000004, which would be negative as a signed 32-bit number.
    const Damage cases[] = {
        {"header cut short", [](Bytes& b) { b.resize(9); }},
        {"one property too many", [](Bytes& b) { b[6] = 14; }},
        {"one property too few", [](Bytes& b) { b[6] = 12; }},
        {"last property cut short", [](Bytes& b) { b.resize(b.size() - 8); }},
        {"length past the end", [last](Bytes& b) { b[last + 12] = 0xFF; }},
        {"huge length", [last](Bytes& b) { b[last + 15] = 0xFF; }},
        {"trailing bytes", [](Bytes& b) { b.insert(b.end(), 4, 0); }},
    };
    kvhost::Registration reg;
    std::string error;
    // The undamaged bytes must parse first, or the refusals below would prove nothing.
    ASSERT_TRUE(kvhost::ParseRegistration(good, &reg, &error)) << error;
    EXPECT_EQ(reg.Find("kvRD")->length, 4u);
    for (const Damage& d : cases) {
        Bytes b = good;
        d.apply(b);
        // Cleared so that each case has to supply its own message and cannot pass on the previous
        // one.
        error.clear();
        EXPECT_FALSE(kvhost::ParseRegistration(b, &reg, &error)) << d.name;
        EXPECT_FALSE(error.empty()) << d.name;
    }
}

TEST(Registration, ElfReaderRefusesWhatItCannotRead) {
    const fs::path dir = fs::temp_directory_path() / "defocara_reg_elf";
    fs::create_directories(dir);
    const std::string text = (dir / "not_elf").string();
    // Longer than a 64-bit ELF header (64 bytes), so the file is refused for its content and not
    // for being short.
    WriteAll(text, Bytes(100, 'x'));
    Bytes elf = ReadAll(DEFOCARA_MODULE_PATH);
    // The module is a PE file on Windows; the two cases that need a real ELF file are added only
    // when this holds.
    const bool is_elf = elf.size() > 4 && elf[0] == 0x7F && elf[1] == 'E';
    const std::string cut = (dir / "cut").string();
    // Keeps the ELF header but cuts off the section header table it points to. The min keeps
    // resize from lengthening a smaller file.
    elf.resize(std::min<size_t>(elf.size(), 200));
    WriteAll(cut, elf);
    struct Case {
        std::string path, section, why;
    };
    std::vector<Case> cases = {
        {text, ".pipl", "not an ELF"},
        {(dir / "missing").string(), ".pipl", "cannot open"},
    };
#if !defined(_WIN32)
    // Read whole, a device never ends and a directory never opens.
    cases.push_back({"/dev/zero", ".pipl", "not a regular file"});
    cases.push_back({dir.string(), ".pipl", "not a regular file"});
#endif
    if (is_elf) {
        cases.push_back({DEFOCARA_MODULE_PATH, ".nosuch", "no section .nosuch"});
        cases.push_back({cut, ".pipl", "section headers"});
    }
    for (const Case& c : cases) {
        Bytes out;
        std::string error;
        EXPECT_FALSE(kvhost::ReadElfSection(c.path, c.section, &out, &error)) << c.path;
        // The reason is checked too, so that a case refused for some other cause does not pass.
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// ---------------------------------------------------------------- the Windows DLL's other resources

class WindowsDll : public ::testing::Test {
protected:
    void SetUp() override {
        if (!*kWindowsDll) GTEST_SKIP() << "no Windows DLL configured (DEFOCARA_WINDOWS_DLL)";
        std::string error;
        pe = testing_kv::PeFile::Open(kWindowsDll, &error);
        ASSERT_TRUE(pe) << error;
    }
    // Filled by SetUp, which skips or fails otherwise, so the tests may use it without checking.
    std::optional<testing_kv::PeFile> pe;
};

TEST_F(WindowsDll, IsA64BitImageWithExactlyItsResources) {
    EXPECT_EQ(pe->machine(), 0x8664);
    auto list = pe->ListResources();
    // Sorted as text, so the order in the file does not matter; the quote mark sorts before
    // digits, which puts "PIPL" first. The comparison is exact, so an additional resource fails
    // it.
    std::sort(list.begin(), list.end());
    // Manifest (24), version (16) and the property list, all in 1033.
    EXPECT_EQ(list, (std::vector<std::string>{"\"PIPL\"/16000/1033", "16/1/1033", "24/2/1033"}));
}

// The same bytes on both platforms: the PIPL resource is the Linux
// module's .pipl section, byte for byte.
TEST_F(WindowsDll, PiplIsTheLinuxSectionByteForByte) {
    Bytes section;
    std::string error;
    if (!kvhost::ReadElfSection(DEFOCARA_MODULE_PATH, ".pipl", &section, &error))
        GTEST_SKIP() << "the module here is no ELF file: " << error;
    auto pipl = pe->Resource(std::string("PIPL"), uint16_t(16000), 1033);
    ASSERT_TRUE(pipl);
    EXPECT_EQ(*pipl, section);
}

// 13.7.1.6, with no flags.
TEST_F(WindowsDll, VersionResourceIs13_7_1_6) {
    auto r = pe->Resource(uint16_t(16), uint16_t(1), 1033);
    ASSERT_TRUE(r);
    auto v = testing_kv::ParseFixedVersion(*r);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->file.Text(), "13.7.1.6");
    EXPECT_EQ(v->product.Text(), "13.7.1.6");
    // The mask says which flag bits are valid; the others are left out of the comparison.
    EXPECT_EQ(v->flags & v->flags_mask, testing_kv::kExpectedFileFlags);
}

TEST_F(WindowsDll, ManifestAsksForNoElevation) {
    // Type 24 with number 2 is where Windows looks for the manifest of a DLL; a program's own has
    // number 1.
    auto r = pe->Resource(uint16_t(24), uint16_t(2), 1033);
    ASSERT_TRUE(r);
    const std::string m(r->begin(), r->end());
    // Searched as plain text, so the manifest must keep this spacing and these double quotes.
    EXPECT_NE(m.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << m;
    EXPECT_EQ(m.find("requireAdministrator"), std::string::npos);
    EXPECT_EQ(m.find("highestAvailable"), std::string::npos);
}

}  // namespace
