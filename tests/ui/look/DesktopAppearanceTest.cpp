#include "App/UI/DesktopAppearance.h"

#include <QDBusVariant>
#include <gtest/gtest.h>

using namespace quorvel::ui;

namespace {

TEST(DesktopAppearanceTest, ColorSchemeValuesMapToAnAppearance) {
    const std::vector<std::pair<QVariant, std::optional<Appearance>>> cases = {
        {QVariant(1u), Appearance::dark},
        {QVariant(0u), Appearance::light},
        {QVariant(2u), Appearance::light},
        {QVariant(int(1)), Appearance::dark},
        {QVariant(3u), std::nullopt},
        {QVariant(QStringLiteral("1")), std::nullopt},
        {QVariant(true), std::nullopt},
        {QVariant(), std::nullopt},
        // Read answers the value wrapped once or twice.
        {QVariant::fromValue(QDBusVariant(QVariant(1u))), Appearance::dark},
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(1u))))),
         Appearance::dark},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(DesktopAppearance::fromColorScheme(value), expected) << value.typeName();
}

} // namespace
