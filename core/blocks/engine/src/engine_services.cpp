#include "engine/engine_services.h"

namespace {
EngineServices g_services;
}

void engine_set_services(const EngineServices& services) { g_services = services; }
const EngineServices& engine_services() { return g_services; }
