// defocara_version_report MODULE: what a module file says of its version, one
// "key value" line each, for the packaging tests to hold against each other.
//   A Linux module: its registration resource's version word, the word
//   global set-up reports, and the first line of its About text.
//   A Windows DLL: its registration resource's version word, and its version
//   resource's file and product versions and whether it is a pre-release.
#include <cstdio>
#include <string>

#include "kvhost/kvhost.h"
#include "kvhost/registration.h"
#include "tests/effect/pe_resources.h"

namespace {

int Usage(const std::string& error) {
    std::fprintf(stderr, "defocara_version_report: %s\n", error.c_str());
    return 1;
}

int ReportDll(const testing_kv::PeFile& pe) {
    const auto pipl = pe.Resource(std::string("PIPL"), uint16_t(16000), 1033);
    kvhost::Registration reg;
    std::string error;
    if (!pipl || !kvhost::ParseRegistration(*pipl, &reg, &error) || !reg.version)
        return Usage("no readable registration resource " + error);
    const auto resource = pe.Resource(uint16_t(16), uint16_t(1), 1033);
    const auto fixed = resource ? testing_kv::ParseFixedVersion(*resource) : std::nullopt;
    if (!fixed) return Usage("no version resource");
    std::printf("registration 0x%08X\n", *reg.version);
    std::printf("file-version %s\n", fixed->file.Text().c_str());
    std::printf("product-version %s\n", fixed->product.Text().c_str());
    std::printf("pre-release %s\n", (fixed->flags & fixed->flags_mask & 0x2) ? "yes" : "no");
    return 0;
}

int ReportModule(const std::string& path) {
    kvhost::Registration reg;
    std::string error;
    if (!kvhost::ReadRegistration(path, &reg, &error) || !reg.version) return Usage(error);
    auto host = kvhost::Host::LoadRegistered(path, &error);
    if (!host) return Usage(error);
    if (host->GlobalSetup() != 0 || host->About() != 0) return Usage("set-up or About failed: " + host->Message());
    std::string about = host->Message();
    about = about.substr(0, about.find("#{cr}"));
    std::printf("registration 0x%08X\n", *reg.version);
    std::printf("set-up 0x%08X\n", host->out().version);
    std::printf("about %s\n", about.c_str());
    host->GlobalSetdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return Usage("usage: defocara_version_report MODULE");
    std::string error;
    if (auto pe = testing_kv::PeFile::Open(argv[1], &error)) return ReportDll(*pe);
    return ReportModule(argv[1]);
}
