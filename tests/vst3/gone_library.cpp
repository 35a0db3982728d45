// A library the "missing library" plug-in is linked against, left out of its bundle.
extern "C" __attribute__((visibility("default"))) int kestrio_gone_library_answer() { return 42; }
