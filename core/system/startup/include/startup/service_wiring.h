#pragma once
// Installs the services each subsystem reaches through its seams (hooks, function tables), so the
// libraries stay free of each other and tests can install recorders instead.
void install_services();

#include "engine/engine_services.h"
// Hands a system block created after install_services to the engine.
void install_system_block(SystemBlock block, const SystemBlockSteps& steps);
