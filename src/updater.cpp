#include "updater.hpp"

namespace kelvarin::updater {

// Release lookup and installation are not built yet; until then there is nothing to check.
void check_for_update() {}

}  // namespace kelvarin::updater
