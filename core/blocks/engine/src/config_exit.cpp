// Leaving configuration: revisions, the configuration image and the recreate request. The image is
// rewritten by one writer task at a time; a request that comes while it writes makes it write once
// more, so the image always ends up holding the latest configuration.
#include <atomic>

#include "engine/engine.h"
#include "engine/engine_cycle.h"
#include "engine/engine_services.h"
#include "kernel/task_table.h"
#include "param/rules.h"

namespace {

enum WriterState : u8 { WRITER_IDLE = 0, WRITER_BUSY = 1, WRITER_AGAIN = 2 };
std::atomic<u8> g_writer{WRITER_IDLE};

void write_config_task(std::intptr_t) {
    for (;;) {
        const EngineServices& s = engine_services();
        if (s.write_config_file != nullptr) {
            // the image is a copy of the NV area: nobody may change it while it is taken
            get_ParameterDBSem();
            s.write_config_file(s.context);
            release_ParameterDBSem();
        }
        u8 busy = WRITER_BUSY;
        if (g_writer.compare_exchange_strong(busy, WRITER_IDLE)) return;
        g_writer.store(WRITER_BUSY);  // asked again while writing
    }
}

void request_config_image() {
    u8 state = g_writer.load();
    for (;;) {
        if (state == WRITER_IDLE) {
            if (!g_writer.compare_exchange_weak(state, WRITER_BUSY)) continue;
            if (taskSpawn(task_table::kConfigWriter, write_config_task, 0) == ERROR) {
                g_writer.store(WRITER_IDLE);
            }
            return;
        }
        // a writer is running: it writes once more when it is done
        if (g_writer.compare_exchange_weak(state, WRITER_AGAIN)) return;
    }
}

}  // namespace

void exit_from_configuration(u8 from_front_panel, u8 force) {
    const EngineServices& s = engine_services();
    if (s.set_configuration_revision != nullptr) s.set_configuration_revision(s.context);
    if (s.compare_config_file != nullptr && s.compare_config_file(s.context) == -1) request_config_image();
    if (from_front_panel == 0) {
        if (s.clear_factory_password != nullptr) s.clear_factory_password(s.context);
        if (s.set_security_revision != nullptr) s.set_security_revision(s.context);
    }
    const bool still_configuring =
        (from_front_panel != 0 && inInstModeConfig()) || (from_front_panel == 0 && inUIConfig() && force == 0);
    if (!still_configuring) engine::set_mode_request(FBLOCK_REQUEST_RECREATE);
}

void hmi_logged_out_actions() {
    const EngineServices& s = engine_services();
    if (s.set_security_revision != nullptr) s.set_security_revision(s.context);
}
