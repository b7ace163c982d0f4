/*
 * Publishes the services table through an atomic pointer that starts at an all-unset table, so
 * readers never get null.
 */
#include "engine/engine_services.h"

#include <atomic>

namespace {
constexpr EngineServices kUnset{};
std::atomic<const EngineServices*> g_services{&kUnset};
}  // namespace

void engine_set_services(const EngineServices* services) { g_services.store(services != nullptr ? services : &kUnset); }
const EngineServices& engine_services() { return *g_services.load(); }
