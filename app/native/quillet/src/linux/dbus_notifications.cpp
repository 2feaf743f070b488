#include "dbus_notifications.h"

#include <dbus/dbus.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "session_bus.h"

namespace quillet::dbus {

namespace {

// How long the thread waits for the server; callers stop waiting much earlier.
constexpr int kServerTimeoutMs = 2000;

constexpr NotificationSettings kServed{2, 0, 2};
constexpr NotificationSettings kNoServer{0, 0, 0};

bool isNoOwnerError(const DBusError & error) {
    return dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
           dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Asks the owner of org.freedesktop.Notifications for its identity: any answer from it means a
// server is there. The bus answers for a name nobody owns; no answer at all gives none.
std::optional<NotificationSettings> askServer(DBusConnection *& bus) {
    if (!reconnectedSessionBus(bus)) {
        return std::nullopt;
    }
    DBusMessage * call = dbus_message_new_method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                      "org.freedesktop.Notifications", "GetServerInformation");
    if (!call) {
        return std::nullopt;
    }
    // Only a server that runs counts: never have the bus start one.
    dbus_message_set_auto_start(call, FALSE);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage * reply = dbus_connection_send_with_reply_and_block(bus, call, kServerTimeoutMs, &error);
    dbus_message_unref(call);
    std::optional<NotificationSettings> answer;
    if (reply) {
        answer = kServed;
        dbus_message_unref(reply);
    } else if (isNoOwnerError(error)) {
        answer = kNoServer;
    } else if (dbus_error_is_set(&error) && !dbus_error_has_name(&error, DBUS_ERROR_NO_REPLY) &&
               !dbus_error_has_name(&error, DBUS_ERROR_TIMEOUT) &&
               !dbus_error_has_name(&error, DBUS_ERROR_DISCONNECTED)) {
        // The owner answered, with an error of its own.
        answer = kServed;
    }
    dbus_error_free(&error);
    return answer;
}

}  // namespace

struct BusNotificationCenter::Queue {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<NotificationSettingsHandler> waiting;
    bool stopping = false;
    bool started = false;

    // The thread owns a reference to the queue, so that it may outlive the centre.
    static void run(std::shared_ptr<Queue> q) {
        DBusConnection * bus = nullptr;
        for (;;) {
            std::vector<NotificationSettingsHandler> batch;
            {
                std::unique_lock<std::mutex> hold(q->lock);
                q->changed.wait(hold, [&] { return q->stopping || !q->waiting.empty(); });
                if (q->stopping) {
                    break;
                }
                batch.swap(q->waiting);
            }
            const std::optional<NotificationSettings> answer = askServer(bus);
            for (NotificationSettingsHandler & handler : batch) {
                handler(answer);
            }
        }
        closeSessionBus(bus);
    }
};

BusNotificationCenter::BusNotificationCenter() : queue_(std::make_shared<Queue>()) {}

BusNotificationCenter::~BusNotificationCenter() {
    std::lock_guard<std::mutex> hold(queue_->lock);
    queue_->stopping = true;
    queue_->changed.notify_all();
}

bool BusNotificationCenter::available() {
    return sessionBusAddress().has_value();
}

void BusNotificationCenter::requestSettings(NotificationSettingsHandler handler) {
    std::lock_guard<std::mutex> hold(queue_->lock);
    queue_->waiting.push_back(std::move(handler));
    if (!queue_->started) {
        // Without the thread the handler never runs and the caller's wait ends with no answer.
        try {
            std::thread(Queue::run, queue_).detach();
            queue_->started = true;
        } catch (const std::system_error &) {
            return;
        }
    }
    queue_->changed.notify_all();
}

}  // namespace quillet::dbus
