#include "cirrolux/native_ui/open_main_window.hpp"

#include <QApplication>
#include <QTimer>

#include <memory>

namespace cirrolux::native_ui {

namespace {

// Opens the window on the UI thread: the view is built (and minimised at
// once when asked) and handed to the application, which keeps it.
void open_window_task(UiApplication& ui, const WindowOptions& options, app::App app, const AssetSource& assets,
                      bool minimize) {
  auto view = std::make_unique<MainView>(std::move(app), assets, options);
  view->open(minimize);
  ui.adopt(std::move(view));
}

}  // namespace

WindowOptions main_window_options() { return WindowOptions{}; }

void quit_when_no_windows() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isWindow() && w->isVisible()) return;
  }
  QCoreApplication::quit();
}

void open_main_window(UiApplication& ui, app::App app, AssetSource assets) {
  const WindowOptions options = main_window_options();
  QApplication::setQuitOnLastWindowClosed(false);
  QObject::connect(qApp, &QGuiApplication::lastWindowClosed, qApp, [] { quit_when_no_windows(); });
  const bool minimize = app.settings.with_value([](const app::Settings& s) { return s.minimize_window_on_startup; });
  // Detached onto the UI thread's loop: the window opens once the loop runs.
  QTimer::singleShot(0, qApp, [&ui, options, app = std::move(app), assets = std::move(assets), minimize]() mutable {
    open_window_task(ui, options, std::move(app), assets, minimize);
  });
}

}  // namespace cirrolux::native_ui
