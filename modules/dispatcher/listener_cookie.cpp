#include "dispatcher/listener_cookie.h"

#include <utility>

ListenerCookie CreateListenerCookie(std::function<void(int*)> unregister)
{
    // Never dereferenced; any non-null address marks a live registration.
    return ListenerCookie(reinterpret_cast<int*>(1), std::move(unregister));
}
