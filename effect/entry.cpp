// The exported entry point: dispatch on the host's command code.
#include "effect/effect.h"
#include "effect/strings.h"
#include "host/kvfx.h"
#include "readout/readout.h"
#include "render/render.h"

namespace kv {
namespace {

int32_t Dispatch(int32_t command, InRecord* in, OutRecord* out, void* extra) {
    switch (command) {
        case CmdAbout:
        case CmdGlobalSetup:
        case CmdGlobalSetdown:
        case CmdParamsSetup:
        case CmdEvent:
        case CmdSmartPreRender:
        case CmdSmartRender:
            break;
        default:
            return ErrNone;  // the plain render command among them: we render smartly only
    }
    // The utility functions every command may write a text with.
    if (!in || !out || !in->utils || !in->utils->strcpy || !in->utils->sprintf)
        return ErrHostService;
    // Every command but set-up reads the global data; without it there is
    // nothing to read the string table from.
    if (command != CmdGlobalSetup && !TableFromGlobal(in)) return ErrHostService;

    switch (command) {
        case CmdAbout: return About(in, out);
        case CmdGlobalSetup: return GlobalSetup(in, out);
        case CmdGlobalSetdown: return GlobalSetdown(in, out);
        case CmdParamsSetup: return ParamsSetup(in, out);
        case CmdEvent:
            if (!extra) return ErrNone;
            return HandleEvent(in, out, static_cast<EventRecord*>(extra));
        case CmdSmartPreRender:
            if (!extra) return ErrHostService;
            return SmartPreRender(in, out, static_cast<PreRenderArgs*>(extra));
        case CmdSmartRender:
            if (!extra) return ErrHostService;
            return SmartRender(in, out, static_cast<SmartRenderArgs*>(extra));
    }
    return ErrNone;
}

}  // namespace
}  // namespace kv

KV_EXPORT int32_t EffectMainExtra(int32_t command, kv::InRecord* in, kv::OutRecord* out,
                                  kv::ParamRecord** /*params*/, kv::EffectWorld* /*output*/,
                                  void* extra) {
    // Nothing in the effect throws; this only keeps an unforeseen exception
    // (from the runtime itself) from unwinding into the host.
    try {
        return kv::Dispatch(command, in, out, extra);
    } catch (...) {
        return kv::ErrHostService;
    }
}
