#pragma once
// The window start routine that start-up runs the UI application with.
#include "cirrolux/app/app.hpp"
#include "cirrolux/native_ui/asset_source.hpp"
#include "cirrolux/native_ui/main_view.hpp"
#include "cirrolux/native_ui/ui_application.hpp"

namespace cirrolux::native_ui {

// The options of the program's one window: 300 by 400, not resizable,
// opened without focus.
WindowOptions main_window_options();

// Registers `quit_when_no_windows` for the life of the application, reads
// `minimize_window_on_startup` once from the hub's settings and, once the
// loop runs, opens the window; the hub moves into its view.
void open_main_window(UiApplication& ui, app::App app, AssetSource assets);

// Quits the UI application when no window is open any more.
void quit_when_no_windows();

}  // namespace cirrolux::native_ui
