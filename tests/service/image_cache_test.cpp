/*
 * Tests the image cache at three levels: fetch_image downloading into a folder under a name made
 * from the md5 of the URL, the Launcher window's _load_image and _load_image_async, and
 * ImageLoader's queue of transfers. ImageServer is the shared fake host. Its one catch-all handler
 * records hits and the Authorization header per path under a mutex. Its /slow/ paths block until
 * release(), which lets a test see how many transfers run at once and hold a download open while
 * it checks the window.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <condition_variable>
#include <map>
#include <thread>

#include "app/launcher.h"
#include "data/paths.h"
#include "service/image_fetch.h"
#include "service/image_loader.h"
#include "service/md5.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta::test {
namespace {

// Encodes a solid 64x36 image in the given format, so tests can check the size after decoding.
std::string image_bytes(const char* format, QSize size = QSize(64, 36)) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(20, 160, 220));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

// Bare file names in dir, in directory order, for checking exactly what was written.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    return names;
}

// An image host: /png/*, /jpeg/* answer at once; /missing/* 404; /cut/* stops halfway through
// its declared length; /slow/* waits until released. Counts hits and keeps Authorization.
class ImageServer {
  public:
    ImageServer() {
        // One catch-all route; the prefix of the path picks the behaviour.
        server.server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++hits_[req.path];
            // Overwritten on each hit, so it holds the header of the latest request to that path.
            authorization_[req.path] = req.get_header_value("Authorization");
            if (req.path.rfind("/missing/", 0) == 0) {
                res.status = 404;
                return;
            }
            if (req.path.rfind("/cut/", 0) == 0) {
                // Declares 4096 bytes but sends 1024, then returns false on the next call, so the
                // body ends short.
                res.set_content_provider(4096, "image/png",
                                         [](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset > 0) return false;
                                             sink.write(std::string(1024, 'x').data(), 1024);
                                             return true;
                                         });
                return;
            }
            if (req.path.rfind("/slow/", 0) == 0) {
                // Counts requests blocked here and the highest such count, both under mutex_, so a
                // test can see how many transfers a client runs at once.
                ++in_flight_;
                max_in_flight_ = std::max(max_in_flight_, in_flight_);
                changed_.notify_all();
                // The wait releases mutex_, so other requests and the getters carry on meanwhile;
                // after 8 seconds the handler answers anyway.
                changed_.wait_for(lock, std::chrono::seconds(8), [this] { return released_; });
                --in_flight_;
            }
            // JPEG paths get JPEG bytes still labelled image/png, so a caller has to decode by
            // content, not by label.
            res.set_content(req.path.rfind("/jpeg/", 0) == 0 ? jpeg_ : png_, "image/png");
        });
        server.start();
    }
    ~ImageServer() {
        // Releases blocked handlers before stopping, so stop does not wait on them.
        release();
        server.stop();
    }
    int hits(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = hits_.find(path);
        return it == hits_.end() ? 0 : it->second;
    }
    int total_hits() const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& [path, count] : hits_) n += count;
        return n;
    }
    std::string authorization(const std::string& path) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = authorization_.find(path);
        // A distinct marker tells a path that was never requested apart from one requested without
        // the header.
        return it == authorization_.end() ? "(not requested)" : it->second;
    }
    int in_flight() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return in_flight_;
    }
    int max_in_flight() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return max_in_flight_;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::string url(const std::string& path) const { return server.url(path); }

    LoopbackServer server;
    // Built once per server; both images are 64x36.
    const std::string png_ = image_bytes("PNG");
    const std::string jpeg_ = image_bytes("JPG");

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> hits_;
    std::map<std::string, std::string> authorization_;
    int in_flight_ = 0;
    int max_in_flight_ = 0;
    bool released_ = false;
};

TEST(ImageCache, StoredUnderTheMd5NameAndDownloadedOnce) {
    TempHome home;
    ImageServer images;
    const std::string url = images.url("/png/logo");
    const auto first = fetch_image(url, logo_cache(), {});
    ASSERT_TRUE(first.has_value());
    // The cache name is the md5 of the whole URL plus .png.
    EXPECT_EQ(*first, logo_cache() / (md5_hex(url) + ".png"));
    EXPECT_EQ(fetch_image(url, logo_cache(), {}), first);
    // The second call finds the file and makes no request.
    EXPECT_EQ(images.hits("/png/logo"), 1) << "a cached image was downloaded again";
    EXPECT_EQ(files_in(logo_cache()), std::vector<std::string>{md5_hex(url) + ".png"});

    ASSERT_TRUE(fetch_image(url, thumbnail_cache(), {}).has_value());
    // The same URL fetched into another folder downloads again.
    EXPECT_EQ(images.hits("/png/logo"), 2) << "each folder keeps its own copy";
}

TEST(ImageCache, JpegUnderThePngNameStillDecodes) {
    TempHome home;
    ImageServer images;
    const auto file = fetch_image(images.url("/jpeg/shot"), thumbnail_cache(), {});
    ASSERT_TRUE(file.has_value());
    // The file is named .png whatever format the bytes are in.
    EXPECT_EQ(file->extension(), ".png");
    QPixmap pixmap(QString::fromStdString(file->string()));
    EXPECT_FALSE(pixmap.isNull()) << "a JPEG thumbnail would show as an empty picture";
    // The decoded size matches what image_bytes encoded.
    EXPECT_EQ(pixmap.size(), QSize(64, 36));
}

TEST(ImageCache, FailuresLeaveNoFileAndTheNextCallTriesAgain) {
    TempHome home;
    ImageServer images;
    LoopbackServer closed;
    closed.start();
    // A port that was just served and then stopped, so connecting to it is refused.
    const std::string refused = closed.url("/png/x");
    closed.stop();
    for (const std::string& url : {images.url("/missing/a"), images.url("/cut/b"), refused}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(fetch_image(url, logo_cache(), {}), std::nullopt);
        EXPECT_TRUE(files_in(logo_cache()).empty()) << "a failed download left a file behind";
    }
    EXPECT_EQ(fetch_image(images.url("/missing/a"), logo_cache(), {}), std::nullopt);
    // Nothing was kept from the failure, so a second call reaches the server again.
    EXPECT_EQ(images.hits("/missing/a"), 2);
    EXPECT_EQ(fetch_image(images.url("/cut/b"), logo_cache(), {}), std::nullopt);
    EXPECT_EQ(images.hits("/cut/b"), 2);
    // An empty URL gives nothing.
    EXPECT_EQ(fetch_image("", logo_cache(), {}), std::nullopt);
}

// Two launchers on one cache may fetch one picture at the same moment: each writes a file of
// its own, and both end with the picture in place.
TEST(ImageCache, TwoFetchesOfOnePictureAtOnceBothSucceed) {
    TempHome home;
    ImageServer images;
    const std::string url = images.url("/slow/shared");
    std::optional<fs::path> first, second;
    std::thread a([&] { first = fetch_image(url, logo_cache(), {}); });
    std::thread b([&] { second = fetch_image(url, logo_cache(), {}); });
    // Both requests are held on the server together, so neither fetch can find a file the other
    // finished.
    EXPECT_TRUE(wait_until([&] { return images.in_flight() == 2; }));
    images.release();
    a.join();
    b.join();
    const fs::path target = logo_cache() / (md5_hex(url) + ".png");
    EXPECT_EQ(first, target);
    EXPECT_EQ(second, target);
    // Only the final file remains; nothing else written by either fetch is left in the folder.
    EXPECT_EQ(files_in(logo_cache()), std::vector<std::string>{md5_hex(url) + ".png"});
    EXPECT_FALSE(QImage(QString::fromStdString(target.string())).isNull());
}

// A window with a saved sign-in whose API_BASE_URL lies on the image server under /games.
struct WindowWithImages {
    TempHome home;
    ImageServer images;
    // API_BASE_URL points at /games on the image server, which makes that path the store base.
    ScopedSettings scoped{images.url("/games")};
    BoxRecorder boxes;
    std::unique_ptr<Launcher> window;
    WindowWithImages() {
        save_sign_in("img-token");
        window = std::make_unique<Launcher>();
        // The catalogue load of the start also asks this server; let it end first.
        wait_until([&] { return inside(window).background().running() == 0; });
        QCoreApplication::processEvents();
    }
    // Fetches through the window and waits for the image; the path or "".
    QString load(const std::string& url, const fs::path& dir = logo_cache()) {
        QString got;
        bool done = false;
        // The window is the owner, and it outlives the wait.
        inside(window)._load_image_async(Json(url), dir, window.get(), [&](const QString& path) {
            got = path;
            done = true;
        });
        // Gives up after 5 seconds, leaving got empty.
        wait_until([&] { return done; }, std::chrono::seconds(5));
        return got;
    }
};

TEST(ImageCache, BearerTokenOnlyForImagesUnderTheStoreBase) {
    WindowWithImages f;
    ImageServer other;
    ASSERT_FALSE(f.load(f.images.url("/games/png/own")).isEmpty());
    // /gamesX shares the text of /games but is a different path, so it gets no token.
    ASSERT_FALSE(f.load(f.images.url("/gamesX/png/lookalike")).isEmpty());
    // Same path, but on another server, so no token either.
    ASSERT_FALSE(f.load(other.url("/games/png/elsewhere")).isEmpty());
    EXPECT_EQ(f.images.authorization("/games/png/own"), "Bearer img-token");
    EXPECT_EQ(f.images.authorization("/gamesX/png/lookalike"), "");
    EXPECT_EQ(other.authorization("/games/png/elsewhere"), "")
        << "the token leaked to another host";

    // Clearing the sign-in removes the token, so no header is sent afterwards.
    inside(f.window)._set_auth_data(nullptr);
    ASSERT_FALSE(f.load(f.images.url("/games/png/signed-out")).isEmpty());
    EXPECT_EQ(f.images.authorization("/games/png/signed-out"), "");
}

TEST(ImageCache, EmptyOrNonTextUrlGivesNothingWithoutNetwork) {
    WindowWithImages f;
    const int hits_before = f.images.total_hits();
    bool called = false;
    // An empty string, null, a boolean and numbers.
    for (const Json& url : {Json(""), Json(nullptr), Json(false), Json(0), Json(42)}) {
        EXPECT_EQ(inside(f.window)._load_image(url, logo_cache()), std::nullopt);
        inside(f.window)._load_image_async(url, logo_cache(), nullptr,
                                           [&](const QString&) { called = true; });
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
    EXPECT_EQ(f.images.total_hits(), hits_before);
    // The window has still not created an image loader.
    EXPECT_EQ(inside(f.window).image_loader(), nullptr);
}

TEST(ImageCache, CachedImageIsReadyBeforeTheCallReturns) {
    WindowWithImages f;
    const std::string url = f.images.url("/png/cached");
    ASSERT_TRUE(fetch_image(url, logo_cache(), {}).has_value());
    const QString expected =
        QString::fromStdString((logo_cache() / image_cache_name(url)).string());
    EXPECT_EQ(inside(f.window)._load_image(Json(url), logo_cache()), expected);
    QString got;
    inside(f.window)._load_image_async(Json(url), logo_cache(), f.window.get(),
                                       [&](const QString& path) { got = path; });
    // For a cached file the callback runs before _load_image_async returns.
    EXPECT_EQ(got, expected) << "a cached logo would appear only after a round trip";
    // The only hit is the fetch_image call above.
    EXPECT_EQ(f.images.hits("/png/cached"), 1);
}

TEST(ImageCache, WindowKeepsRunningWhileASlowImageLoads) {
    WindowWithImages f;
    const std::string url = f.images.url("/slow/thumb");
    QString got;
    inside(f.window)._load_image_async(Json(url), thumbnail_cache(), f.window.get(),
                                       [&](const QString& path) { got = path; });
    // While the download runs, the synchronous lookup returns nothing rather than waiting.
    EXPECT_EQ(inside(f.window)._load_image(Json(url), thumbnail_cache()), std::nullopt);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(5);
    // The server holds the request until released: events keep flowing meanwhile.
    ASSERT_TRUE(wait_until([&] { return f.images.in_flight() == 1 && ticks >= 3; }))
        << "the window stopped processing events while an image was downloading";
    EXPECT_TRUE(got.isEmpty());
    f.images.release();
    ASSERT_TRUE(wait_until([&] { return !got.isEmpty(); })) << "the image never arrived";
    EXPECT_TRUE(fs::exists(got.toStdString()));
    // The synchronous lookup did not start a second download.
    EXPECT_EQ(f.images.hits("/slow/thumb"), 1) << "the same image was downloaded twice at once";
}

TEST(ImageLoader, OneTransferPerFileAndOnlyAFewAtOnce) {
    TempHome home;
    ImageServer images;
    // The second argument limits the number of concurrent transfers, here 3.
    ImageLoader loader(nullptr, 3);
    std::map<std::string, int> arrived;
    for (int i = 0; i < 8; ++i) {
        const std::string url = images.url("/slow/" + std::to_string(i));
        loader.request(url, logo_cache(), {}, nullptr,
                       [&, i](const QString&) { ++arrived[std::to_string(i)]; });
    }
    QObject owner;
    // Three more requests for /slow/0 join the transfer already asked for rather than starting new
    // ones.
    for (int i = 0; i < 3; ++i) {
        loader.request(images.url("/slow/0"), logo_cache(), {}, &owner,
                       [&](const QString&) { ++arrived["0"]; });
    }
    ASSERT_TRUE(wait_until([&] { return images.in_flight() == 3; }));
    EXPECT_EQ(loader.running(), 3);
    // Of 8 distinct files, 3 run and 5 wait; the three duplicates add to neither count.
    EXPECT_EQ(loader.queued(), 5);
    images.release();
    ASSERT_TRUE(wait_until([&] { return arrived.size() == 8 && loader.running() == 0; }));
    EXPECT_LE(images.max_in_flight(), 3) << "too many images downloaded at once";
    EXPECT_EQ(images.hits("/slow/0"), 1);
    // One original callback plus three joined ones makes 4.
    EXPECT_EQ(arrived["0"], 4) << "a row waiting for the same image never got it";
    for (int i = 1; i < 8; ++i) EXPECT_EQ(arrived[std::to_string(i)], 1);
}

TEST(ImageLoader, RowsThatAreGoneAreNotCalled) {
    TempHome home;
    ImageServer images;
    ImageLoader loader;
    auto row = std::make_unique<QObject>();
    int gone_row_calls = 0, other_calls = 0;
    loader.request(images.url("/slow/row"), logo_cache(), {}, row.get(),
                   [&](const QString&) { ++gone_row_calls; });
    loader.request(images.url("/slow/other"), logo_cache(), {}, nullptr,
                   [&](const QString&) { ++other_calls; });
    ASSERT_TRUE(wait_until([&] { return images.in_flight() == 2; }));
    // Destroys the owner while its transfer is held on the server.
    row.reset();
    images.release();
    ASSERT_TRUE(wait_until([&] { return other_calls == 1 && loader.running() == 0; }));
    EXPECT_EQ(gone_row_calls, 0) << "an image was put on a row that no longer exists";
    // Both files are still written, including the one whose owner is gone.
    EXPECT_EQ(files_in(logo_cache()).size(), 2u) << "the image is still cached for later";
}

TEST(ImageLoader, DestroyedLoaderAbandonsItsTransfersSafely) {
    TempHome home;
    ImageServer images;
    auto loader = std::make_unique<ImageLoader>();
    int calls = 0;
    loader->request(images.url("/slow/a"), logo_cache(), {}, nullptr,
                    [&](const QString&) { ++calls; });
    ASSERT_TRUE(wait_until([&] { return images.in_flight() == 1; }));
    loader.reset();  // as when the window closes during a download
    images.release();
    // The transfer still finishes and writes its file.
    ASSERT_TRUE(wait_until([&] { return files_in(logo_cache()).size() == 1; }));
    // Gives any late callback 100 ms to show up; the result is ignored.
    wait_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace orrenta::test
