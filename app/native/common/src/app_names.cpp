#include "app_names.h"

namespace holvarn {

namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '-' || c == '_' || c == '.';
}

// Whether `part` stands in `whole` as a run of whole words.
bool holdsWords(std::string_view whole, std::string_view part) {
    if (part.empty() || isSeparator(part.front()) || isSeparator(part.back())) {
        return false;
    }
    for (size_t at = whole.find(part); at != std::string_view::npos; at = whole.find(part, at + 1)) {
        const size_t end = at + part.size();
        if ((at == 0 || isSeparator(whole[at - 1])) && (end == whole.size() || isSeparator(whole[end]))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool appNameMatches(std::string_view query, const AppNames & app) {
    // A name that starts or ends with a separator names nothing ("zoom " is not "zoom").
    if (query.empty() || isSeparator(query.front()) || isSeparator(query.back())) {
        return false;
    }
    for (const std::string & id : app.ids) {
        if (id == query) {
            return true;
        }
    }
    for (const std::string & name : app.names) {
        if (name.empty()) {
            continue;
        }
        if (name == query || holdsWords(name, query) || holdsWords(query, name)) {
            return true;
        }
    }
    return false;
}

}  // namespace holvarn
