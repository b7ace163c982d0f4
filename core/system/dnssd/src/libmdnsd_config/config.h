// libmdnsd's public header includes a build configuration of its own that the Debian package does
// not install; the core needs nothing from it.
