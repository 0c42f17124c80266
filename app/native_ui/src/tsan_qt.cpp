// Qt is not built with ThreadSanitizer: the work it hands to its own thread
// pool (converting and scaling large images) looks like a race to it. Built
// into each program that links the window, in ThreadSanitizer builds only.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n";
}
