#include "ui/requests/ImageLoading.h"
#include "ui/requests/ImagePreviewPopover.h"

#include "RequestViewTestSupport.h"
#include "qt/QtTestHarness.h"

#include <QBuffer>

#include <thread>

namespace tardigon {
namespace {

using namespace std::chrono_literals;

class ImagePreviewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::useQtMainQueue(); }
    void SetUp() override {
        ImagePreviewCache::clear();
        ASSERT_TRUE(server.isRunning()) << "python3 image_server.py did not start";
    }
    void TearDown() override { qttest::setDarkMode(false); }

    // Loads `url` in a shown popover and waits until it stops loading or is dismissed.
    std::unique_ptr<ImagePreviewPopover> load(const QString& url, bool* dismissed = nullptr) {
        auto popover = std::make_unique<ImagePreviewPopover>(url);
        bool gone = false;
        popover->onNotImage = [&gone] { gone = true; };
        popover->start();
        popover->show();
        EXPECT_TRUE(qttest::waitUntil([&] { return gone || !popover->isLoading(); }, 20s))
            << url.toStdString();
        popover->onNotImage = nullptr;
        if (dismissed)
            *dismissed = gone;
        return popover;
    }

    testing::LocalServer server;
};

TEST_F(ImagePreviewTest, DownloadsAgainstALocalServer) {
    struct Case {
        QString path;
        QString caption; // empty: the popover closes quietly
        bool image;
    };
    const Case cases[] = {
        {"/missing.png", "404 Not Found", false},
        {"/page.jpg", "Not an image", false},
        {"/avatar/1", "", false},
        {"/huge.png", "The image is larger than 10 MB.", false},
        {"/huge-stream.png", "The image is larger than 10 MB.", false},
        // The redirect leads to a local file; it is refused, so nothing of the file is read.
        {"/to-file.png", "Unsupported protocol", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        bool dismissed = false;
        auto popover = load(server.url(c.path), &dismissed);
        EXPECT_EQ(dismissed, c.caption.isEmpty());
        if (!dismissed) {
            EXPECT_EQ(popover->caption(), c.caption);
        }
        EXPECT_TRUE(popover->image().isNull());
    }

    auto png = load(server.url("/red.png"));
    ASSERT_FALSE(png->image().isNull());
    EXPECT_TRUE(png->caption().startsWith("40 × 20 · ")) << png->caption().toStdString();
    EXPECT_EQ(png->size(), QSize(160, 62));
    // The second time comes from the cache at once, without a byte count.
    ImagePreviewPopover again(server.url("/red.png"));
    again.start();
    EXPECT_FALSE(again.isLoading());
    EXPECT_EQ(again.caption(), "40 × 20");
}

QString pngDataURL(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "data:image/png;base64," + QString::fromLatin1(bytes.toBase64());
}

TEST_F(ImagePreviewTest, DataURLs) {
    auto noComma = load("data:image/png;base64");
    EXPECT_EQ(noComma->caption(), "Couldn't read this image");
    auto notBase64 = load("data:image/png;base64,@@@@");
    EXPECT_EQ(notBase64->caption(), "Couldn't read this image");
    // An SVG is never decoded, even from a data: URL.
    auto svg = load("data:image/svg+xml;base64,"
                    "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciLz4=");
    EXPECT_EQ(svg->caption(), "Couldn't read this image");

    auto ok = load(pngDataURL(3, 2));
    EXPECT_EQ(ok->image().size(), QSize(3, 2));

    // A wide image is decoded on the image queue, at no more than twice the drawn size; its
    // caption and popover go by its own size.
    ImagePreviewPopover decoding(pngDataURL(1400, 100));
    decoding.start();
    EXPECT_TRUE(decoding.isLoading());
    EXPECT_EQ(decoding.caption(), "Loading…");
    ASSERT_TRUE(qttest::waitUntil([&] { return !decoding.isLoading(); }, 20s));
    EXPECT_EQ(decoding.image().size(), QSize(560, 40));
    EXPECT_EQ(decoding.sourceSize(), QSize(1400, 100));
    EXPECT_TRUE(decoding.caption().startsWith("1400 × 100 · ")) << decoding.caption().toStdString();
    EXPECT_EQ(decoding.size(), QSize(300, 62));
}

// A decode takes seconds for a large image: the work of an image task never runs on the main
// thread, and its result reaches the completion there.
TEST_F(ImagePreviewTest, ImageTasksDecodeOffTheMainThreadAndFinishOnIt) {
    const QByteArray png = QByteArray::fromBase64(pngDataURL(3, 2).section(',', 1).toLatin1());
    std::thread::id worked, finished;
    auto task = ImageTask::start(
        [png, &worked] {
            worked = std::this_thread::get_id();
            return decodeRasterImage(png, 10);
        },
        [&finished](DecodedImage decoded) {
            EXPECT_EQ(decoded.image.size(), QSize(3, 2));
            finished = std::this_thread::get_id();
        });
    ASSERT_TRUE(qttest::waitUntil([&] { return finished != std::thread::id(); }, 20s));
    EXPECT_NE(worked, std::this_thread::get_id());
    EXPECT_EQ(finished, std::this_thread::get_id());
}

TEST_F(ImagePreviewTest, ClosingCancelsAHangingDownloadAndNothingAppearsLater) {
    auto hanging = std::make_unique<ImagePreviewPopover>(server.url("/hang.png"));
    bool dismissed = false;
    hanging->onNotImage = [&dismissed] { dismissed = true; };
    hanging->start();
    hanging->show();
    ASSERT_TRUE(hanging->isLoading());
    qttest::waitUntil([] { return false; }, 300ms);
    hanging->hide();

    // Downloads share one queue: the next one finishes in time only if the hanging one stopped.
    auto next = load(server.url("/red.png"));
    EXPECT_FALSE(next->image().isNull());
    qttest::waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(hanging->caption(), "Loading…");
    EXPECT_FALSE(dismissed);
}

TEST_F(ImagePreviewTest, ScreenshotsLightAndDark) {
    for (bool dark : {false, true}) {
        qttest::setDarkMode(dark);
        auto image = load(server.url("/red.png"));
        qttest::saveScreenshot(image.get(), dark ? "image-dark" : "image-light");
        auto error = load(server.url("/missing.png"));
        qttest::saveScreenshot(error.get(), dark ? "error-dark" : "error-light");
        ImagePreviewPopover loading(server.url("/hang.png"));
        loading.start();
        loading.show();
        qttest::saveScreenshot(&loading, dark ? "loading-dark" : "loading-light");
        loading.hide();
    }
}

} // namespace
} // namespace tardigon
