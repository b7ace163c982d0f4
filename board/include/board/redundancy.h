#pragma once
// Redundancy handshake lines: this board's word A (written) and the partner's word B (read).
#include <cstdint>

int sysQuillmereRedundantInit();
// The single routine run at interrupt level when the partner releases the I/O bus; null removes it.
void sysQuillmereRedundantB_REL_IO_HookAdd(void (*routine)());

int SysQuillmereRedundantGetA_PRIMARY();
int SysQuillmereRedundantGetA_FORCED();
int SysQuillmereRedundantGetA_IO();
int SysQuillmereRedundantGetA_REL_IO();
int SysQuillmereRedundantGetA_INIT_OK();
int SysQuillmereRedundantGetA_CSP();
int SysQuillmereRedundantGetA_LOCKED();
int SysQuillmereRedundantGetB_PRIMARY();
int SysQuillmereRedundantGetB_IO();
int SysQuillmereRedundantGetB_FAILED();
int SysQuillmereRedundantGetB_INIT_OK();
int SysQuillmereRedundantGetB_CSP();

void SysQuillmereRedundantSetA_FORCED();
void SysQuillmereRedundantSetA_IO();
void SysQuillmereRedundantSetA_REL_IO();
void SysQuillmereRedundantSetA_LOCKED();
void SysQuillmereRedundantSetA_INIT_OK(int flag);
void SysQuillmereRedundantSetA_PRIMARY(int flag);
std::uint32_t SysQuillmereRedundantGetSimplex();
