// Failures through the command: bad inputs, a file that is no module,
// formats without the image library's plug-in, what outputs hold, the
// installed layout, an existing output replaced whole.
#include <gtest/gtest.h>

#include "tests/cli/cli_files.h"

using namespace cli_files;

namespace {

// ---------------------------------------------------------------- failures

// Each bad input: one line naming the file and the problem, the status,
// no output, and the inputs as they were.
TEST_F(CliTest, BadInputsFailClearly) {
    // Two 24-pixel bands make this frame 48 pixels wide and 16 high, with channels R, G, B, A and
    // Z. The messages below quote both facts, so changing these arguments means changing the
    // expected size in the small.exr and --focus-at cases and the channel list in the depth.Q
    // case.
    Write(P("in.exr"), Layered("Z", {10, 100}, 24));
    // The same 48x16 as in.exr on purpose: with the size matching, the one thing left to refuse is
    // that neither U nor V is a depth channel.
    Write(P("uv.exr"), Made{48, 16, {"U", "V"}, OIIO::TypeDesc::FLOAT, [](int, int, int) { return 1.f; }});
    // Has a proper Z channel but the wrong size, 8x8 against 48x16. One case expects that mismatch
    // to be refused; another adds --resample-depth to get past it, so that the missing module is
    // what gets reported.
    Write(P("small.exr"), Made{8, 8, {"Z"}, OIIO::TypeDesc::FLOAT, [](int, int, int) { return 1.f; }});
    Made png;
    png.type = OIIO::TypeDesc::UINT8;
    png.value = Pattern;
    Write(P("in.png"), png);
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // command reads it. The file serves as a broken image and also as a path component that is not
    // a folder.
    std::ofstream(P("text.png")) << "this is not a picture\n";
    for (const char* f : {"in.exr", "in.png"}) {
        const std::string bytes = Slurp(P(f));
        // The extension loses its dot through substr(1), so in.exr gives cut.exr and in.png gives
        // cut.png. Keeping the first two thirds of the bytes leaves the start of the file intact:
        // it is still recognised as its format, and the refusal has to come from the missing rest.
        std::ofstream(P(std::string("cut.") + fs::path(f).extension().string().substr(1)), std::ios::binary)
            << bytes.substr(0, bytes.size() * 2 / 3);
    }
    // One folder plays three parts: an input that is a folder, a --module that is a folder, and a
    // detour in sub/../in.exr, which spells the input's path differently.
    fs::create_directories(P("sub"));
    // Opening a FIFO for reading blocks until something opens it for writing, and nothing here
    // does. The command must therefore look at the file's kind before opening it, or the test
    // would hang instead of failing.
    ASSERT_EQ(mkfifo(P("fifo.exr").c_str(), 0600), 0);
    // One band of 3 pixels, 16 high. At --scale 1/4 the width becomes 3 / 4 = 0 in whole pixels
    // and the height 16 / 4 = 4, which is the 0x4 frame the message reports.
    Write(P("narrow.exr"), Layered("Z", {10}, 3));
    // A second name for the same file. Cleaning up the path text would expose sub/../in.exr as the
    // input, but not this one: it takes a comparison of the files themselves.
    fs::create_hard_link(P("in.exr"), P("link.exr"));

    // The message is searched for as a part of the line, not compared with all of it, so a case
    // can stop before the details it does not want to pin, such as the text after
    // "/proc/defocara-out.exr: ".
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the line on stderr
        std::string output;   // must not exist afterwards
    };
    const std::string in = P("in.exr"), out = P("out.exr");
    // Status 1 goes with problems met in the files and folders named, status 2 with a command line
    // that cannot be used as given. Where the output is the input itself, the path to check is
    // in.exr.never, because the input rightly exists afterwards. The numbers sit just past a limit
    // where one applies: --bias 1:50,9:200 has a good first keyframe and a second above 100, and
    // --focus-at 60,3 is beyond the last column, 47, of a 48-pixel frame. The newline in the last
    // file name has to come out escaped, or the message would take two lines.
    const Case cases[] = {
        {{"render", P("missing.exr"), out}, 1, P("missing.exr") + ": no such file", out},
        {{"render", P("sub"), out}, 1, P("sub") + ": is a folder, not an image", out},
        {{"render", P("text.png"), out}, 1, P("text.png") + ": not an image file", out},
        {{"render", P("cut.exr"), out}, 1, P("cut.exr") + ": truncated or damaged image data", out},
        {{"render", P("cut.png"), out}, 1, P("cut.png") + ": truncated or damaged image data", out},
        {{"render", in, out, "--depth-channel", "depth.Q"},
         1, in + ": no channel \"depth.Q\" (channels: R, G, B, A, Z)", out},
        {{"render", in, out, "--depth", P("uv.exr")}, 1, P("uv.exr") + ": no depth channel (channels: U, V)", out},
        {{"render", in, out, "--depth", P("small.exr")}, 1,
         P("small.exr") + ": depth is 8x8 but the image is 48x16 (--resample-depth resamples it)", out},
        {{"render", in, out, "--depth", P("missing-depth.exr")}, 1, P("missing-depth.exr") + ": no such file", out},
        // A depth picture decodes beside the colour; a broken colour is still the one named.
        {{"render", in, out, "--depth", P("text.png")}, 1, P("text.png") + ": not an image file", out},
        {{"render", P("cut.png"), out, "--depth", P("text.png")}, 1,
         P("cut.png") + ": truncated or damaged image data", out},
        {{"render", in, out, "--max-radius", "1x"}, 2, "--max-radius: \"1x\" is not a number", out},
        {{"render", in, out, "--focal-plane", "nan"}, 2, "--focal-plane: \"nan\" is not a number", out},
        {{"render", in, out, "--focal-plane", "1:5,x"}, 2,
         "--focal-plane: \"x\" in \"1:5,x\" is not FRAME:VALUE", out},
        {{"render", in, out, "--thickness", "1:5,2:"}, 2,
         "--thickness: \"2:\" in \"1:5,2:\" is not FRAME:VALUE", out},
        {{"render", in, out, "--bias", "1:50,9:200"}, 2, "--bias: 200 is outside 0 to 100", out},
        {{"render", in, out, "--depth-range", "0"}, 2, "--depth-range: \"0\" is not two numbers X,Y", out},
        {{"render", in, in}, 1, in + ": the output would overwrite an input", in + ".never"},
        {{"render", in, P("sub/../in.exr")}, 1, P("sub/../in.exr") + ": the output would overwrite an input",
         in + ".never"},
        {{"render", in, out, "--depth", P("small.exr"), "--resample-depth", "--module", P("none.so")}, 1,
         P("none.so") + ": no such module", out},
        {{"render", in, P("nowhere/out.exr")}, 1,
         P("nowhere/out.exr") + ": folder " + P("nowhere") + " does not exist", P("nowhere/out.exr")},
        {{"render", in, P("text.png/out.exr")}, 1, P("text.png/out.exr") + ": " + P("text.png") + " is not a folder",
         P("text.png/out.exr")},
        {{"render", in, P("text.png/sub/out.exr")}, 1,
         P("text.png/sub/out.exr") + ": folder " + P("text.png/sub") + " is under a file, not a folder",
         P("text.png/sub/out.exr")},
        {{"render", P("cut.exr"), out}, 1, P("cut.exr") + ": truncated or damaged image data (", out},
        {{"render", in, "/proc/defocara-out.exr"}, 1, "/proc/defocara-out.exr: ", "/proc/defocara-out.exr"},
        {{"render", in, P("out.xyz")}, 2, P("out.xyz") + ": cannot write this kind of file", P("out.xyz")},
        {{"render", P("in.####.exr"), out}, 2, "a sequence needs a frame pattern", out},
        {{"render", P("in.####.exr"), P("out.####.exr")}, 1, P("in.####.exr") + ": no frames on disk", out},
        {{"render", P("in.%0999999999d.exr"), P("out.%04d.exr")}, 2,
         P("in.%0999999999d.exr") + ": the frame pattern %0999999999d pads to 999999999 digits, more than the 64 a "
                                    "pattern takes",
         out},
        {{"render", P("in.%09999999999d.exr"), P("out.%04d.exr")}, 2,
         P("in.%09999999999d.exr") + ": the frame pattern %09999999999d pads to more digits than a number holds", out},
        {{"render", P("in.#.exr"), P("out.$F99999999999.exr")}, 2,
         P("out.$F99999999999.exr") + ": the frame pattern $F99999999999 pads to more digits", out},
        {{"render", in, out, "--frames", "1-3"}, 2, "--frames: INPUT and OUTPUT need a frame pattern", out},
        {{"render", in}, 2, "OUTPUT is required", out},
        {{"render", in, out, "--scale", "1/3"}, 2, "--scale", out},
        {{"render", in, out, "--bits", "16"}, 2, "--bits", out},
        {{"probe", in, "--at", "1;2"}, 2, "--at: \"1;2\" is not two whole numbers X,Y", out},
        {{"frobnicate"}, 2, "unknown command frobnicate; see defocara --help", out},
        {{"rendr", in, out}, 2, "unknown command rendr (did you mean render?); see defocara --help", out},
        {{"render", in, out, "--max-raduis", "3"}, 2,
         "unknown option --max-raduis (did you mean --max-radius?); see defocara render --help", out},
        {{"render", in, out, "--focal-plain=3"}, 2, "unknown option --focal-plain (did you mean --focal-plane?)", out},
        {{"render", in, out, "--frobnicate"}, 2, "unknown option --frobnicate; see defocara render --help", out},
        {{"render", in, out, "--focus-at", "60,3", "--max-radius", "2"}, 2,
         "--focus-at: 60,3 lies outside the frame (48x16) of " + in, out},
        {{"render", in, out, "extra"}, 2, "unexpected argument extra; see defocara render --help", out},
        {{"probe", in, "--at", "1,1", "--thicknes", "2"}, 2, "unknown option --thicknes; see defocara probe --help",
         out},
        {{}, 2, "A subcommand is required", out},
        // Values the host cannot take, or that mean nothing.
        {{"render", in, out, "--focal-plane", ""}, 2, "--focal-plane: \"\" is not a number", out},
        {{"render", in, out, "--focal-plane", "1:5,1:6"}, 2, "--focal-plane: frame 1 has two keyframes", out},
        {{"render", in, out, "--focal-plane", "21474837:5"}, 2,
         "--focal-plane: frame 21474837 is beyond the host's time range (-21474836 to 21474836)", out},
        {{"render", P("in.####.exr"), P("out.####.exr"), "--frames", "1-999999999"}, 2,
         "--frames: frame 999999999 is beyond the host's time range", out},
        {{"render", in, out, "--depth-range", "5,1"}, 2, "--depth-range: NEAR must be less than FAR", out},
        {{"render", in, out, "--depth-range", "2,2"}, 2, "--depth-range: NEAR must be less than FAR", out},
        {{"render", in, out, "--depth-range", "inf,3"}, 2, "--depth-range: \"inf,3\" is not two numbers", out},
        // Files that are not images to read or outputs to replace, found before any work.
        {{"render", P("fifo.exr"), out}, 1, P("fifo.exr") + ": is not a regular file", out},
        {{"render", "/dev/zero", out}, 1, "/dev/zero: is not a regular file", out},
        {{"render", in, P("fifo.exr")}, 1, P("fifo.exr") + ": exists and is not a regular file", out},
        {{"render", in, "/dev/null"}, 1, "/dev/null: exists and is not a regular file", out},
        {{"render", in, P("link.exr")}, 1, P("link.exr") + ": the output would overwrite an input", out},
        // An empty value (an unset shell variable) is never taken for "not given".
        {{"render", in, ""}, 2, "OUTPUT: an empty value", out},
        {{"render", "", out}, 2, "INPUT: an empty value", out},
        {{"render", P("in.####.exr"), P("out.####.exr"), "--frames", ""}, 2, "--frames: an empty value", out},
        {{"render", in, out, "--layer", ""}, 2, "--layer: an empty value", out},
        {{"render", in, out, "--view", ""}, 2, "--view: an empty value", out},
        {{"render", in, out, "--depth-channel", ""}, 2, "--depth-channel: an empty value", out},
        {{"render", in, out, "--module", ""}, 2, "--module: an empty value", out},
        {{"probe", "", "--at", "1,1"}, 2, "INPUT: an empty value", out},
        {{"render", in, out, "--empty-far"}, 2, "--empty-far: goes with --layered", out},
        {{"render", in, out, "--layered", "--bits", "8"}, 2, "--layered: works on the float path", out},
        {{"render", in, out, "--layered", "--scale", "1/2"}, 2, "--layered: renders at full scale", out},
        {{"render", in, P("out.png"), "--output-colorspace", "bogus"}, 2,
         "--output-colorspace: no conversion from colour space \"linear\" to \"bogus\"", P("out.png")},
        {{"render", in, P("out.png"), "--output-bits", "32"}, 2, "--output-bits: PNG holds 8 or 16 bits, not 32",
         P("out.png")},
        {{"render", in, P("out.jpg"), "--output-bits", "16"}, 2, "--output-bits: JPEG holds 8 bits, not 16", P("out.jpg")},
        {{"render", in, P("out.png"), "--input-colorspace", "Gamma0"}, 2,
         "--input-colorspace: \"Gamma0\" is a gamma outside 0.2 to 5", P("out.png")},
        {{"render", in, P("out.png"), "--output-colorspace", "gamma1e9"}, 2,
         "--output-colorspace: \"gamma1e9\" is a gamma outside 0.2 to 5", P("out.png")},
        {{"render", in, out, "--module", P("sub")}, 1, P("sub") + ": is not a module file", out},
        {{"render", P("narrow.exr"), out, "--scale", "1/4", "--max-radius", "2"}, 1,
         P("narrow.exr") + ": at --scale 1/4 the frame is 0x4 pixels: nothing to render", out},
        {{"render", P("missing\nname.exr"), out}, 1, "\"" + P("missing\\nname.exr") + "\": no such file", out},
    };
    // Taken once all the fixtures exist and before the first command runs. The cases share this
    // folder and should leave it unchanged, so a file left by one case also fails the listing
    // check of those after it.
    const std::vector<std::string> before = Listing();
    std::vector<std::string> contents;
    // Runs parallel to the listing: contents[i] belongs to before[i]. Entries that are not regular
    // files get an empty string to keep the indices aligned, and because reading the FIFO here
    // would block.
    for (const std::string& f : before) contents.push_back(fs::is_regular_file(dir / f) ? Slurp(dir / f) : "");
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        // Adds the command line to a failure's report; without it the shared checks below would
        // not tell which case failed.
        SCOPED_TRACE(shown);
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix, not for the text somewhere in the line.
        EXPECT_EQ(r.err.rfind("defocara: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A single newline means one finished line: a second message, a usage text printed after
        // the error or a missing line end would change the count.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Every usage error points at its subcommand's help.
        const bool chosen = !c.args.empty() && (c.args[0] == "render" || c.args[0] == "probe");
        // A first argument of render or probe asks for that subcommand's help, as in "; see
        // defocara render --help". Anything else, such as rendr or no argument at all, asks for ";
        // see defocara --help". Failures with status 1 carry no such hint requirement.
        if (c.status == 2)
            EXPECT_TRUE(r.err.ends_with("; see defocara " + (chosen ? c.args[0] + " " : "") + "--help\n")) << r.err;
        EXPECT_FALSE(fs::exists(c.output));
        EXPECT_EQ(Listing(), before);  // no temporary left behind
        // The listing compares names only. An input overwritten in place would keep its name, so
        // the bytes are compared as well, again skipping what is not a regular file.
        for (size_t i = 0; i < before.size(); ++i)
            if (fs::is_regular_file(dir / before[i])) { EXPECT_EQ(Slurp(dir / before[i]), contents[i]) << before[i]; }
    }
}

// The case between the two in the table above: there the module path is missing or is a folder,
// here it is a regular file that passes those checks and fails only when it is loaded.
TEST_F(CliTest, RenderRefusesAFileThatIsNoModule) {
    std::ofstream(P("fake.so")) << "not a module";
    Write(P("in.exr"), Layered("Z", {10, 100}, 24));
    const RunResult r = Run({"render", P("in.exr"), P("out.exr"), "--module", P("fake.so")});
    EXPECT_EQ(r.status, 1);
    // Only the start of the line is fixed; the reason that may follow it is left open.
    EXPECT_EQ(r.err.rfind("defocara: " + P("fake.so") + ": cannot load the module", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(P("out.exr")));
}

// The image library lives in a module of its own, opened only for the kinds
// the command has no codec for: without it PNG, TIFF and the effect still
// work, and a JPEG or BMP gives one line naming the file and the module.
TEST_F(CliTest, FormatsWithoutTheImageLibraryModule) {
    const fs::path bin = fs::path(DEFOCARA_CLI_PATH).parent_path();
    // The command is copied by itself into the test's folder, so no plug-in lies beside it, while
    // the built one keeps its neighbours for the last step of this test.
    fs::copy_file(DEFOCARA_CLI_PATH, P("defocara"));
    // The copy is started as a program, so its owner needs the right to execute it.
    fs::permissions(P("defocara"), fs::perms::owner_all);
    Made png;
    png.type = OIIO::TypeDesc::UINT8;
    png.value = Pattern;
    Write(P("in.png"), png);
    Write(P("in.bmp"), png);
    // Two bands of 16 pixels give 32x16, the size of the pictures. PNG and BMP bring no depth
    // channel of their own, so the depth has to come from this file.
    Write(P("depth.exr"), Made{32, 16, {"Z"}, OIIO::TypeDesc::FLOAT, Bands({10, 100}, 16)});
    // Runs the lone copy, not the built command. The effect is named with --module because the
    // copy has none beside it; that leaves the image library's plug-in as the only thing missing.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), P("defocara"));
        args.insert(args.end(), {"--module", (bin / "libdefocara.so").string(), "--depth", P("depth.exr")});
        const RunResult r = dcli::RunProgram(args);
        return std::make_pair(r.status, r.err);
    };
    EXPECT_EQ(run(Args({"render", P("in.png"), P("out.tif")})).first, 0);
    EXPECT_EQ(ReadWithLibrary(P("out.tif")).ispec.width, 32);
    // Once the input needs the plug-in and once the output does; the other side of each pair is a
    // PNG, which the command handles itself.
    for (const auto& [in, out] : {std::pair{P("in.bmp"), P("out.png")}, std::pair{P("in.png"), P("out.jpg")}}) {
        const auto [status, err] = run(Args({"render", in, out}));
        EXPECT_EQ(status, 1);
        // The file to be named is the one whose format needs the plug-in: the BMP when it is read,
        // the JPEG when it is to be written.
        const std::string subject = in == P("in.bmp") ? in : out;
        EXPECT_EQ(err.rfind("defocara: " + subject + ": needs the image library plug-in", 0), 0u) << err;
        // Installed, the plug-in is a package of its own: the line names it.
        EXPECT_TRUE(err.ends_with(", which is missing: apt install defocara-imagelib brings it\n")) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // Has to come before the next step, which writes a real picture to this same path.
    EXPECT_FALSE(fs::exists(P("out.jpg")));
    // With it, beside the command as installed, they are read and written.
    EXPECT_EQ(Run(Args({"render", P("in.bmp"), P("out.jpg"), "--depth", P("depth.exr")})).status, 0);
    EXPECT_EQ(ReadWithLibrary(P("out.jpg")).ispec.width, 32);
}

// A format without alpha (Radiance HDR, JPEG) gets the colour alone and
// one line saying so; a kind of file nothing writes lists what does,
// the image library's formats among them.
TEST_F(CliTest, OutputsTakeWhatTheirFormatHolds) {
    // This input carries an alpha channel, so there is something to drop and to warn about.
    Write(P("in.exr"), Layered("Z", {10, 100}, 24));
    for (const char* out : {"out.hdr", "out.jpg"}) {
        SCOPED_TRACE(out);
        const RunResult r = Run(Args({"render", P("in.exr"), P(out)}));
        ASSERT_EQ(r.status, 0) << r.err;
        // The whole of stderr is compared, so the warning must be the only thing said, and it
        // comes with status 0: dropping the alpha does not fail the render.
        EXPECT_EQ(r.err, "defocara: warning: " + P(out) + ": this format holds no alpha: written as RGB, the alpha dropped\n");
        const LibraryImage back = ReadWithLibrary(P(out));
        EXPECT_EQ(back.ispec.nchannels, 3);
        if (back.ispec.format != OIIO::TypeDesc::UINT8) ExpectSharp(back, 4, 20);  // linear light, not JPEG's blocks
    }
    const RunResult unknown = Run(Args({"render", P("in.exr"), P("out.xyz")}));
    EXPECT_EQ(unknown.status, 2);
    // The command's own formats come first in the list. The prefix ends in a space, so at least
    // one more entry has to follow .tiff.
    EXPECT_EQ(unknown.err.rfind("defocara: " + P("out.xyz") + ": cannot write this kind of file (it writes .exr .png .tif .tiff ", 0), 0u)
        << unknown.err;
    // The order of the image library's formats is left open; each is looked for by itself, with
    // the space before it to match the start of an entry.
    for (const char* ext : {" .jpg", " .dpx", " .hdr", " .tga"}) EXPECT_NE(unknown.err.find(ext), std::string::npos) << ext;
}

// Installed, the command finds the effect and the image library's plug-in
// in lib/defocara/ beside its bin/ folder; --module still names another
// effect; with neither beside it nor there, it names where it looked first.
TEST_F(CliTest, InstalledLayoutFindsItsModulesInLibDefocara) {
    const fs::path built = fs::path(DEFOCARA_CLI_PATH).parent_path();
    fs::create_directories(dir / "prefix" / "bin");
    fs::create_directories(dir / "prefix" / "lib" / "defocara");
    // This folder gets the command and nothing else, for the failure at the end of the test.
    fs::create_directories(dir / "alone");
    const std::string installed = P("prefix/bin/defocara"), alone = P("alone/defocara");
    fs::copy_file(DEFOCARA_CLI_PATH, installed);
    fs::copy_file(DEFOCARA_CLI_PATH, alone);
    // Both modules go into lib/defocara only. Nothing is put beside the installed command, so a
    // search of its own folder alone would find neither.
    for (const char* module : {"libdefocara.so", "libdefocara-imagelib.so"})
        fs::copy_file(built / module, dir / "prefix" / "lib" / "defocara" / module);
    Made png;
    png.type = OIIO::TypeDesc::UINT8;
    png.value = Pattern;
    Write(P("in.bmp"), png);
    Write(P("depth.exr"), Made{32, 16, {"Z"}, OIIO::TypeDesc::FLOAT, Bands({10, 100}, 16)});
    // Unlike the helper in the plug-in test, this one adds no --module, so the command has to find
    // the effect by its own search.
    auto run = [](const std::string& program, std::vector<std::string> args) {
        args.insert(args.begin(), program);
        return dcli::RunProgram(args);
    };

    // This subcommand needs the effect too, as the lone copy's failure below shows, so a status of
    // 0 means the module was found.
    const RunResult about = run(installed, {"about"});
    ASSERT_EQ(about.status, 0) << about.err;
    EXPECT_NE(about.out.find("Defocara v1.6"), std::string::npos) << about.out;
    // BMP in and JPEG out both go through the plug-in, so this one render needs the effect and the
    // image library found together.
    const RunResult render = run(installed, Args({"render", P("in.bmp"), P("out.jpg"), "--depth", P("depth.exr")}));
    ASSERT_EQ(render.status, 0) << render.err;
    EXPECT_EQ(ReadWithLibrary(P("out.jpg")).ispec.width, 32);

    std::ofstream(P("fake.so")) << "not a module";
    // A working effect is within reach of this copy. The failure shows that a module named by the
    // user is the one used, with no quiet return to the installed one.
    const RunResult other = run(installed, {"about", "--module", P("fake.so")});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err.rfind("defocara: " + P("fake.so") + ": cannot load the module", 0), 0u) << other.err;
    const RunResult missing = run(alone, {"about"});
    EXPECT_EQ(missing.status, 1);
    // Compared whole, so the place beside the command is the only one named, although lib/defocara
    // is searched as well.
    EXPECT_EQ(missing.err, "defocara: " + P("alone/libdefocara.so") + ": no such module\n");
}

// An existing output is replaced by a rename: another name for the old file
// still holds the old bytes, the output holds the new image, and nothing
// else is left in the folder.
TEST_F(CliTest, ExistingOutputIsReplacedAtomically) {
    Write(P("in.exr"), Layered("Z", {10, 100}, 24));
    std::ofstream(P("out.exr")) << "old";
    // Both names lead to the same file. Writing into out.exr in place would change what old-link
    // shows; renaming a new file over out.exr moves only that name and leaves the old bytes under
    // the other.
    fs::create_hard_link(P("out.exr"), P("old-link"));
    const RunResult r = Run(Args({"render", P("in.exr"), P("out.exr")}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Slurp(P("old-link")), "old");
    // The input's width of two 24-pixel bands: the output can be read as an image and is no longer
    // the three bytes "old".
    EXPECT_EQ(ReadWithLibrary(P("out.exr")).ispec.width, 48);
    // An exact list, in name order: a temporary file not renamed or removed would appear as a
    // fourth entry.
    EXPECT_EQ(Listing(), (std::vector<std::string>{"in.exr", "old-link", "out.exr"}));
}

}  // namespace
