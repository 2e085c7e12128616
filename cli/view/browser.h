// Opening the viewer in the user's browser.
#pragma once

#include <string>

namespace dcli {

// Opens `url` through a page in a folder only the user can read that
// forwards to it: the token in the URL never shows in a command line, which
// other users of the machine could read. The page and its folder go when
// the opener does. A browser that cannot be opened is a warning.
class BrowserOpener {
public:
    explicit BrowserOpener(const std::string& url);
    ~BrowserOpener();
    BrowserOpener(const BrowserOpener&) = delete;
    BrowserOpener& operator=(const BrowserOpener&) = delete;

private:
    std::string dir_;
};

}  // namespace dcli
