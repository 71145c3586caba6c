#include "app/self_update.hpp"

namespace kestrune {

// Not built yet: the pass lets every start go on.
AppUpdateCheck isAppUpdateAvailable(Logger&, const std::string&) { return {}; }

Status doUpdate(Logger&, const std::string&, const std::vector<std::string>&) { return {}; }

}  // namespace kestrune
