#pragma once
// Installs the services each subsystem reaches through its seams (hooks, function tables), so the
// libraries stay free of each other and tests can install recorders instead.
void install_services();
