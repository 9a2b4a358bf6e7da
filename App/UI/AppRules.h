#pragma once

#include <QWidget>
#include <string>
#include <vector>

namespace quorvel::ui {

class FormSection;

// The Apps tab: the remembered "always close" rules, each of which can be dropped.
class AppRules : public QWidget {
    Q_OBJECT
public:
    explicit AppRules(QWidget* parent = nullptr);

    // The rules shown, in plain ascending order.
    const std::vector<std::string>& rules() const { return rules_; }
    // "Ask Me Again": drops the rule from the settings file and shows what is stored then.
    void askAgain(const std::string& rule);

private:
    void rebuild();

    std::vector<std::string> rules_;
    FormSection* section_;
};

} // namespace quorvel::ui
