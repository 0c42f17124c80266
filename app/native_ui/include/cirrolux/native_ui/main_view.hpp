#pragma once
// The program's small native window: product card, title, version and the
// button that opens the dashboard in the default browser.
#include "cirrolux/app/app.hpp"
#include "cirrolux/native_ui/asset_source.hpp"

#include <QString>
#include <QWidget>

namespace cirrolux::native_ui {

inline constexpr const char* kDashboardUrl = "http://localhost:8000";
inline constexpr const char* kOpenDashboard = "Open Dashboard";

// How the start routine opens the window.
struct WindowOptions {
  int width = 300;  // logical pixels
  int height = 400;
  QString title = QStringLiteral("VORTAN Cirrolux Server");
  bool focus = false;  // not requested when opened
  bool show = true;
  bool resizable = false;  // no resize border, no maximise button
  bool minimizable = true;
};

// The window's view; it holds the hub it was opened with. Its content is
// fixed: it reads no state.
class MainView : public QWidget {
 public:
  MainView(app::App app, const AssetSource& assets, const WindowOptions& options = {});

  // Shows the view as a window centred on the primary screen, minimised
  // when asked.
  void open(bool minimized);

 private:
  app::App app_;
  WindowOptions options_;
};

}  // namespace cirrolux::native_ui
