// Whether a tray that shows status icons is running, and when one starts: where the tray
// protocol is chosen once, when the icon is made, the icon waits for a tray to be there.
#pragma once

#include <functional>
#include <memory>

namespace vantorel {

class TrayHostWatch {
 public:
  virtual ~TrayHostWatch() = default;

  // The watch of this operating system, watching from now on. onHostAppeared runs on the
  // thread that made the watch each time a tray host registers (the first one, or one that
  // restarted), and never after the watch is destroyed.
  static std::unique_ptr<TrayHostWatch> create(std::function<void()> onHostAppeared);

  // True while a tray host is registered.
  virtual bool hostPresent() const = 0;
};

}  // namespace vantorel
