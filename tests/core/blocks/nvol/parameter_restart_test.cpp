// A parameter written through the validated write path survives a restart.
#include "nvol_fixture.h"
#include "param/param_access.h"
#include "param/write.h"

namespace nvoltest {
namespace {

class ParameterRestart : public NvolFixture {};

}  // namespace
}  // namespace nvoltest
