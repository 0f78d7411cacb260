// The shared library's own translation unit: it holds no code. Everything
// libravlin exports comes from ravlin_core, linked in whole (CMakeLists.txt);
// a shared library needs at least one source of its own to be declared.
