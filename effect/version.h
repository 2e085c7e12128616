/* The module's version, written once: global set-up reports it, the
   registration resource carries it (both through kVersionWord in
   effect/effect.h), and the Windows version resource (resources/defocara.rc)
   names it. Plain preprocessor definitions, so that the resource compiler
   can read them too. */
#ifndef DEFOCARA_EFFECT_VERSION_H
#define DEFOCARA_EFFECT_VERSION_H

/* The effect's own version, 1.6, and the parts of the host's version word
   besides it: bug-fix 0, stage 0 (development), build 1. */
#define DEFOCARA_VERSION_MAJOR 1
#define DEFOCARA_VERSION_MINOR 6
#define DEFOCARA_VERSION_BUG 0
#define DEFOCARA_VERSION_STAGE 0
#define DEFOCARA_VERSION_BUILD 1

/* The file and product version of the Windows resource: the host release
   line the module is built for (13.7), then the effect's two numbers. */
#define DEFOCARA_FILE_VERSION_LINE_MAJOR 13
#define DEFOCARA_FILE_VERSION_LINE_MINOR 7

#define DEFOCARA_TEXT_(x) #x
#define DEFOCARA_TEXT(x) DEFOCARA_TEXT_(x)
/* "13.7.1.6" */
#define DEFOCARA_FILE_VERSION_TEXT                                          \
    DEFOCARA_TEXT(DEFOCARA_FILE_VERSION_LINE_MAJOR) "." DEFOCARA_TEXT(      \
        DEFOCARA_FILE_VERSION_LINE_MINOR) "." DEFOCARA_TEXT(DEFOCARA_VERSION_MAJOR) "." \
        DEFOCARA_TEXT(DEFOCARA_VERSION_MINOR)

#endif
