// Linked into the test programs that use the Secret Service. GLib synchronises its threads (the
// D-Bus worker, thread pools, slice magazines) with futexes of its own that ThreadSanitizer cannot
// see, because GLib is not built with it; without these entries every D-Bus call reports races
// inside GLib. A report is hidden when a frame of these libraries is on either access's stack; our
// code reaches them only through the secret store, whose calls share no state of ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libsecret-1.so\n";
}
