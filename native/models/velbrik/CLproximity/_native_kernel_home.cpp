// A module of the hybrid family that registers nothing: importing it binds
// and checks the shared types.  Built three times, under the names
// _native_shrink, _native_step and _native_embed (ORVANE_MODULE_NAME).
#include "frame/frame.hpp"
#include "models/velbrik/CLproximity/state.hpp"

#define ORVANE_STR2(x) #x
#define ORVANE_STR(x) ORVANE_STR2(x)

namespace velbrik {
namespace {

int setup(PyObject *) { return bind_shared_types(); }

}  // namespace
}  // namespace velbrik

#define ORVANE_HOME_MODULE(name) \
    ORVANE_MODULE(name, "orvane.models.velbrik.CLproximity." ORVANE_STR(name), velbrik::setup)
ORVANE_HOME_MODULE(ORVANE_MODULE_NAME)
