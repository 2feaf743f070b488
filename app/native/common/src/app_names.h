// Which running application a name given by the shell means, the same in every companion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace holvarn {

// What an application is known by, each already lower-cased (the companions lower-case with their
// own Unicode rules): plain names (WM_CLASS instance and class, the process name and the executable's
// file name) and identifiers in reverse-DNS form (the GTK application id, which is also its desktop
// file's name).
struct AppNames {
    std::vector<std::string> names;
    std::vector<std::string> ids;
};

// Whether the lower-cased `query` names the application: it equals an id, or it and a name are equal
// or one holds the other as whole words ("firefox" and "firefox-esr", "zoom.us" and "zoom", "teams"
// and "microsoft teams"; not "fox" and "firefox"). Words are separated by spaces, tabs, '-', '_' and
// '.'; a query that begins or ends with one names nothing. Ids compare whole, since their words ("org",
// "gnome") are shared by many applications.
bool appNameMatches(std::string_view query, const AppNames & app);

}  // namespace holvarn
