#pragma once

#include <functional>
#include <memory>

// Registration handle: releasing it runs the unregister function once. The
// pointer only says whether there is something to undo.
using ListenerCookie = std::unique_ptr<int, std::function<void(int*)>>;

ListenerCookie CreateListenerCookie(std::function<void(int*)> unregister);
