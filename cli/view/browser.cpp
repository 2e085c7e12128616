/*
 * Opens the viewer's URL by writing a small redirect page into a new private folder and passing
 * that page to xdg-open, so the program's arguments hold a file path and not the URL.
 */
#include "cli/view/browser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "cli/base/error.h"
#include "cli/base/spawn.h"

namespace fs = std::filesystem;

namespace dcli {

BrowserOpener::BrowserOpener(const std::string& url) {
    std::string dir = (fs::temp_directory_path() / "defocara-view-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        std::fprintf(StdErr(), "defocara: warning: cannot open a browser (no private folder); open the URL yourself\n");
        return;
    }
    // Stored before the page is made, so the destructor removes the folder on every later way out.
    dir_ = dir;
    const std::string file = dir_ + "/open.html";
    // O_EXCL refuses a file that already exists, and mode 0600 keeps the page to its owner.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return;
    }
    std::fprintf(f,
                 "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"0; url=%s\">"
                 "<title>Defocara viewer</title><a href=\"%s\">Open the Defocara viewer</a>\n",
                 url.c_str(), url.c_str());
    // Closing flushes the page to disk before the browser can look for it.
    std::fclose(f);
    Child child;
    try {
        child = StartProgram({"xdg-open", file}, ChildOutput::kInherited);
    } catch (const Error&) {
        std::fprintf(StdErr(), "defocara: warning: cannot open a browser (no xdg-open); open the URL yourself\n");
        return;
    }
    // Waits for the child on a detached thread, so it is reaped without holding up the
    // constructor.
    std::thread([pid = child.pid] { WaitForChild(pid); }).detach();
}

// Takes the page away with its folder, so keep this object until the browser has loaded it.
BrowserOpener::~BrowserOpener() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace dcli
