/*
 * Brings the many ways files state their colour encoding down to a few space names: "linear",
 * "sRGB" or a "Gamma" name with its exponent. Names are matched by their folded spelling, gamma
 * numbers are checked and formatted, and ICC profiles are judged by their tone curve, not their
 * description. A profile's curve is tried as linear, then sRGB, then a pure power, which goes
 * through the same gamma naming as a plain number.
 */
#include "cli/codecs/colour_space.h"

#include <lcms2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>

#include "cli/codecs/srgb.h"

namespace dcli {
namespace {

// Keeps letters and digits only, in lower case, so "Utility - Linear - sRGB" becomes
// "utilitylinearsrgb". The unsigned char matters: isalnum is undefined for negative values.
std::string Folded(const std::string& s) {
    std::string f;
    for (const unsigned char c : s)
        if (std::isalnum(c)) f += char(std::tolower(c));
    return f;
}

}  // namespace

Curve CurveOf(const std::string& name) {
    // Spellings of the two exact curves in the image library, OpenColorIO's
    // configurations and the files that tools write.
    static const char* const kLinear[] = {"linear", "scenelinear", "lin", "linrec709", "linsrgb", "rec709linear",
                                          "linearrec709srgb", "linearsrgb", "utilitylinearsrgb", "raw"};
    static const char* const kSrgb[] = {"srgb", "srgbtexture", "utilitysrgbtexture", "srgbiec6196621",
                                        "srgbrec709", "srgbencodedrec709srgb"};
    const std::string f = Folded(name);
    for (const char* n : kLinear)
        if (f == n) return Curve::Linear;
    for (const char* n : kSrgb)
        if (f == n) return Curve::Srgb;
    return Curve::Other;
}

std::string CanonicalSpace(const std::string& name) {
    switch (CurveOf(name)) {
    case Curve::Linear: return "linear";
    case Curve::Srgb: return "sRGB";
    case Curve::Other: break;
    }
    // An unknown name comes back untouched, so SameSpace compares such names exactly, case
    // included.
    return name;
}

bool SameSpace(const std::string& a, const std::string& b) {
    return CanonicalSpace(a) == CanonicalSpace(b);
}

std::optional<double> GammaOfSpace(const std::string& name) {
    if (name.size() <= 5 || Folded(name.substr(0, 5)) != "gamma") return std::nullopt;
    double gamma = 0;
    const char* end = name.data() + name.size();
    const auto [p, ec] = std::from_chars(name.data() + 5, end, gamma);
    // The number must run to the end of the name. One too large or too small for a double still
    // counts as a gamma, returned as the 0 set above.
    if (p != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
    return gamma;
}

std::string SpaceOfFileGamma(double gamma) {
    // Written as a negation so that NaN is refused too.
    if (!(gamma > 0) || !std::isfinite(gamma)) return "";
    if (std::fabs(gamma - 1.0) < 1e-3) return "linear";
    if (!SaneGamma(1.0 / gamma)) return "";
    char name[32];
    // The file's gamma is the encoding exponent and the name carries its inverse: 0.45455 gives
    // "Gamma2.2".
    std::snprintf(name, sizeof name, "Gamma%.1f", 1.0 / gamma);
    return name;
}

std::string UnreadGamma(const std::string& what, double display_gamma) {
    char text[96];
    std::snprintf(text, sizeof text, " says gamma %.3g, outside %g to %g", display_gamma, kMinGamma, kMaxGamma);
    return what + text;
}

ColourTag SpaceOfIccProfile(const void* data, size_t size, const std::string& what) {
    struct Close {
        void operator()(void* p) const { cmsCloseProfile(p); }
    };
    // 132 bytes are the ICC header and its tag count, the least a profile can have.
    if (!data || size < 132 || size > (64u << 20)) return {};
    std::unique_ptr<void, Close> profile(cmsOpenProfileFromMem(data, cmsUInt32Number(size)));
    if (!profile) return {};
    char description[256] = "";
    cmsGetProfileInfoASCII(profile.get(), cmsInfoDescription, "en", "US", description, sizeof description);
    const std::string source = what + (description[0] ? " \"" + std::string(description) + "\"" : std::string());
    // Colour profiles carry one curve per primary (the same for each in
    // the profiles pictures carry), grey ones one.
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile.get(), cmsSigRedTRCTag));
    if (!curve) curve = static_cast<const cmsToneCurve*>(cmsReadTag(profile.get(), cmsSigGrayTRCTag));
    // The curve belongs to the profile and must not be freed here; it is valid until the profile
    // closes on return.
    if (!curve) return {};
    if (cmsIsToneCurveLinear(curve)) return {"linear", source};
    // The sRGB curve, to within what 16-bit tables hold (the profiles store it so).
    bool srgb = true;
    for (int i = 0; i <= 64 && srgb; ++i) {
        const double e = i / 64.0;
        srgb = std::fabs(double(cmsEvalToneCurveFloat(curve, float(e))) - SrgbDecode(e)) < 2e-4;
    }
    if (srgb) return {"sRGB", source};
    // Negative when the curve is not close enough to one power, so the next test leaves it
    // untagged.
    const double gamma = cmsEstimateGamma(curve, 0.01);
    if (!(gamma > 0)) return {};
    // Inverted because SpaceOfFileGamma expects an encoding exponent: a curve of 2.2 goes in as
    // 0.4545 and is named "Gamma2.2".
    const std::string space = SpaceOfFileGamma(1.0 / gamma);
    if (space.empty()) return {"", "", false, UnreadGamma(source + "'s curve", gamma)};
    return {space, source};
}

}  // namespace dcli
