#include <QApplication>
#include <gtest/gtest.h>

// Widget and socket tests need an application object and its event loop.
// Tests run on the offscreen platform unless the caller chose another one.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
