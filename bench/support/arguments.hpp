/*
 * Splits a command line once, in the constructor, into named options and positional operands, and
 * converts values to numbers only when a getter asks. Getters without a fallback end the process
 * through fail() when the option is absent, so callers need no checks of their own.
 */
#pragma once

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tq::bench {

// "--name value" options and bare operands of a bench program. A missing
// required option ends the program with the usage line.
class Arguments {
public:
    Arguments(int argc, char** argv, std::string usage) : usage_(std::move(usage)) {
        for (int i = 1; i < argc; ++i) {
            std::string_view arg = argv[i];
            if (arg.starts_with("--")) {
                auto name = std::string(arg.substr(2));
                // A word after an option becomes its value unless it starts with "--" too: "--a
                // --b 1 x" gives a = "", b = "1" and the operand x. A repeated option keeps its
                // last value.
                if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) {
                    options_[name] = argv[++i];
                } else {
                    options_[name] = "";
                }
            } else {
                operands_.emplace_back(arg);
            }
        }
    }

    bool has(const std::string& name) const { return options_.contains(name); }

    std::string text(const std::string& name) const {
        auto it = options_.find(name);
        if (it == options_.end()) fail("missing --" + name);
        return it->second;
    }
    std::string text(const std::string& name, std::string fallback) const {
        auto it = options_.find(name);
        return it == options_.end() ? fallback : it->second;
    }
    long number(const std::string& name) const { return std::stol(text(name)); }
    long number(const std::string& name, long fallback) const {
        return has(name) ? number(name) : fallback;
    }
    double real(const std::string& name, double fallback) const {
        return has(name) ? std::stod(text(name)) : fallback;
    }

    const std::string& operand(std::size_t index) const {
        if (index >= operands_.size()) fail("missing operand");
        return operands_[index];
    }

    // Being noreturn, it lets text() and operand() use the iterator or index right after their
    // check.
    [[noreturn]] void fail(const std::string& why) const {
        std::cerr << why << "\nusage: " << usage_ << "\n";
        std::exit(2);
    }

private:
    std::string usage_;
    std::map<std::string, std::string> options_;
    std::vector<std::string> operands_;
};

}  // namespace tq::bench
