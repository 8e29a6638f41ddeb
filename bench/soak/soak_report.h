// Report: the soak's figures and checks, printed at the end as one aligned block; the exit
// status is 1 when any check failed.
#pragma once
#include <string>
#include <vector>

namespace soak {

class Report {
public:
    void Figure(const std::string& name, const std::string& value);
    void Check(const std::string& name, bool ok, const std::string& detail);
    // Prints everything; 0 when every check passed, else 1.
    int Print() const;

private:
    struct Line {
        bool isCheck;
        bool ok;
        std::string name, text;
    };
    std::vector<Line> m_Lines;
};

std::string Number(double value, int decimals = 0);

}  // namespace soak
