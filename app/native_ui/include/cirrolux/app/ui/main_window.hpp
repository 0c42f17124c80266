#pragma once
// The program's small native window: product card, title, version and the
// button that opens the dashboard in the default browser.
#include "cirrolux/app/ui/asset_source.hpp"

#include <QWidget>

#include <memory>

namespace cirrolux::app::ui {

inline constexpr int kWindowWidth = 300;
inline constexpr int kWindowHeight = 400;
inline constexpr const char* kWindowTitle = "VORTAN Cirrolux Server";
inline constexpr const char* kDashboardUrl = "http://localhost:8000";
inline constexpr const char* kOpenDashboard = "Open Dashboard";

class MainWindow : public QWidget {
 public:
  // `hold` is kept alive as long as the window (the application hub).
  MainWindow(const AssetSource& assets, std::shared_ptr<void> hold = {});

  // Shows the window centred on the primary screen without taking focus,
  // minimised when asked.
  void open(bool minimized);

 private:
  std::shared_ptr<void> hold_;
};

}  // namespace cirrolux::app::ui
