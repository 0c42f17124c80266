#pragma once
// The UI toolkit's application on the start-up thread: created before the
// window, run until the last window has closed.
#include <memory>
#include <vector>

class QApplication;
class QSocketNotifier;
class QWidget;

namespace cirrolux::native_ui {

class UiApplication {
 public:
  // Without a display (no DISPLAY, no WAYLAND_DISPLAY, no QT_QPA_PLATFORM)
  // the offscreen platform is used, so the program also runs headless.
  UiApplication();
  ~UiApplication();
  UiApplication(const UiApplication&) = delete;
  UiApplication& operator=(const UiApplication&) = delete;

  // Quits the loop, as a closed last window does, once `fd` turns readable
  // (the read end of the signal pipe). The fd stays owned by the caller.
  void quit_when_readable(int fd);

  // Runs the event loop until the last window has closed or quit is asked.
  int run();

  // Keeps a window for as long as the application: a closed window only
  // hides, so what it holds lives on until the program's very end.
  void adopt(std::unique_ptr<QWidget> window);

 private:
  std::unique_ptr<QApplication> app_;
  std::unique_ptr<QSocketNotifier> quit_notifier_;
  std::vector<std::unique_ptr<QWidget>> windows_;
};

}  // namespace cirrolux::native_ui
