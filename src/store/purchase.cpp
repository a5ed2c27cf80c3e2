// Launcher members: the purchase (_purchase, _verify_payment).
// Buying a priced game before it installs: create an order, let the user approve it in the
// browser, then ask once whether it was paid. Runs on the UI thread; every box is modal.
#include <QUrl>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/launcher.h"
#include "base/blocking_call.h"
#include "base/log.h"
#include "data/owned_games.h"
#include "service/bearer.h"
#include "service/http_client.h"
#include "service/settings.h"
#include "store/browser.h"

namespace orrenta {

namespace {

constexpr int kOrderTimeoutSeconds = 10;
// The window waits for each order call, so a trickling answer must end too.
constexpr int kOrderDeadlineSeconds = 20;

const QString kPaymentText = QStringLiteral(
    "Complete the payment in your browser, then click OK to continue. DO NOT CLICK OK UNTIL "
    "YOU COMPLETED THE PAYMENT OR YOU MIGHT NOT GET THE GAME IF YOU PAID!");

std::string required_token(const std::optional<std::string>& token) {
    if (!token || token->empty()) {
        throw std::runtime_error(
            "You are not signed in, so no order can be placed. Log out and sign in again.");
    }
    return *token;
}

Json parse_object(const std::string& body) {
    Json answer = parse_json(body);
    if (!answer.is_object()) {
        throw std::runtime_error("The store service's answer is not a JSON object.");
    }
    return answer;
}

// The order id as one path segment: numbers in decimal, everything but unreserved
// characters percent-encoded, so a server-made id cannot point at another resource.
std::string order_path_segment(const Json& order_id) {
    std::string text;
    if (order_id.is_number_integer()) {
        text = order_id.is_number_unsigned() ? std::to_string(order_id.get<unsigned long long>())
                                             : std::to_string(order_id.get<long long>());
    } else {
        text = text_of(order_id);
    }
    QByteArray segment = QUrl::toPercentEncoding(QString::fromStdString(text));
    // "." and ".." would be removed as dot segments before the request is sent.
    if (segment == "." || segment == "..") segment.replace(".", "%2E");
    return segment.toStdString();
}

// Only a web page is handed to the browser; a server answer must not open anything else.
QUrl approval_url(const Json& link) {
    const QString text = qtext_of(link);
    const QUrl url(text);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) {
        throw std::runtime_error("The payment approval link is not a web address: " +
                                 text.toStdString());
    }
    return url;
}

QString failure_text(const std::exception& e) { return QString::fromStdString(e.what()); }

// The application quit while an order call was waiting; nothing more is shown. UI thread only.
struct CallAbandoned {};
bool quit_while_waiting = false;

// The window keeps painting while the call waits for the store; a quit meanwhile abandons
// the purchase.
HttpResponse wait_for_call(std::function<HttpResponse()> call) {
    // Shared with the call's thread, which a quit leaves behind: the order calls end by their
    // deadline and touch nothing of the window.
    auto response = std::make_shared<HttpResponse>();
    if (!call_keeping_window_alive([response, call = std::move(call)] { *response = call(); })) {
        quit_while_waiting = true;
        throw CallAbandoned{};
    }
    return std::move(*response);
}

}  // namespace

bool Launcher::_purchase(const Json& entry) {
    Json order_id;
    try {
        const std::string token = required_token(_held_token());
        const Json body = {{"gameId", member_or(entry, "id", nullptr)}};
        const std::string url = settings().api_base_url + "/create-order";
        const HttpResponse response = wait_for_call([url, body, token] {
            return http_post_json(url, body, bearer_header(token), kOrderTimeoutSeconds, true,
                                  CallLimits{CallLimits::kJsonBody, kOrderDeadlineSeconds});
        });
        const Json order = parse_object(response.body);
        if (!is_set(order, "approvalLink") || !is_set(order, "orderId")) {
            show_box(this, BoxKind::Warning, QStringLiteral("Payment Failed"),
                     QStringLiteral("Failed to get PayPal approval link"));
            return false;
        }
        // Not waited for, and whether the page came up is not known: the link is always in
        // the box, to copy by hand when no browser showed it.
        const QUrl link = approval_url(order["approvalLink"]);
        if (!open_url(link)) log("The web browser could not be opened for the payment page");
        show_box_with_detail(this, BoxKind::Information, QStringLiteral("Payment"), kPaymentText,
                             QStringLiteral("If no browser window opened, copy this link into "
                                            "one:\n") +
                                 link.toString(QUrl::FullyEncoded));
        order_id = order["orderId"];
    } catch (const CallAbandoned&) {
        return false;
    } catch (const std::exception& e) {
        show_box(this, BoxKind::Warning, QStringLiteral("Payment Error"), failure_text(e));
        return false;
    } catch (...) {
        show_box(this, BoxKind::Warning, QStringLiteral("Payment Error"),
                 QStringLiteral("Unknown failure"));
        return false;
    }

    if (!_verify_payment(order_id)) {
        if (quit_while_waiting) return false;
        show_box(this, BoxKind::Warning, QStringLiteral("Payment Pending"),
                 QStringLiteral("Payment not completed yet. Try again later. If you have paid, "
                                "please contact ") +
                     QString::fromStdString(settings().support_contact) +
                     QStringLiteral(". We warned you that you should not click OK until you "
                                    "completed the payment!"));
        return false;
    }
    // Remembered so that a reinstall never sells the game again; a failed write costs only that.
    try {
        remember_order(account_key(current_user), text_of(member_or(entry, "id", "")), order_id);
    } catch (const std::exception& e) {
        log(std::string("Could not remember the order: ") + e.what());
    }
    return true;
}

bool Launcher::_verify_payment(const Json& order_id) {
    try {
        const std::string token = required_token(_held_token());
        const std::string url = settings().api_base_url + "/orders/" + order_path_segment(order_id);
        const HttpResponse response = wait_for_call([url, token] {
            return http_get(url, bearer_header(token), kOrderTimeoutSeconds, true,
                            CallLimits{CallLimits::kJsonBody, kOrderDeadlineSeconds});
        });
        const Json answer = parse_object(response.body);
        const auto status = answer.find("status");
        return status != answer.end() && status->is_string() &&
               status->get_ref<const std::string&>() == "COMPLETED";
    } catch (const CallAbandoned&) {
        return false;
    } catch (const std::exception& e) {
        show_box(this, BoxKind::Warning, QStringLiteral("Payment Verification Failed"),
                 failure_text(e));
    } catch (...) {
        show_box(this, BoxKind::Warning, QStringLiteral("Payment Verification Failed"),
                 QStringLiteral("Unknown failure"));
    }
    return false;
}

}  // namespace orrenta
