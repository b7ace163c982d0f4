#pragma once
// File copies for the upgrade machinery and the FTP server, and the MD5 checks of package files.
// Each reports its failures on the console and answers a plain success flag. A copy never leaves a
// partial destination: it is written beside the destination and renamed over it after the last
// byte, so a failed or cut copy leaves the old file (or none) in place.
#include <cstddef>

// Reads descriptor fd (a host descriptor: a socket or a pipe) until count bytes have arrived: the
// count, fewer when the end came first, -1 on a read error.
int qm_fioRead(int fd, char* buffer, int count);

// 1 when the MD5 digest of the file, as 32 upper-case hexadecimal characters, equals the first 32
// characters of expected; else 0. A shorter expected text never matches.
int checkMd5(const char* path, const char* expected);
// checkMd5 against the first word of the side file path + ".md5"; 0 when that file is missing.
int checkFileMd5(const char* path);
// Copies source to destination after checkFileMd5(source). With overwrite 0 an existing
// destination is kept and 1 answered at once. 1 on success, 0 on failure.
int copyFileMd5(const char* source, const char* destination, int overwrite);
// Fetches remotePath (it must hold a '/', at most 149 characters) from the FTP server at host
// ("a.b.c.d" or "a.b.c.d:port") with the remote identity (remCurIdGet) into localPath. The
// password is never printed. 1 on success, 0 on failure.
int copyFileFromRemote(const char* host, const char* remotePath, const char* localPath);
// Copies source to destination. 1 on success, 0 on failure.
int copyLocalFile(const char* source, const char* destination);
