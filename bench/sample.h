// The text the zip benchmarks pack: words of 2 to 9 letters from a
// vocabulary of 3,000, in lines of 4 to 14, the same bytes every run.
#ifndef ZELIOSTUB_BENCH_SAMPLE_H
#define ZELIOSTUB_BENCH_SAMPLE_H

#include <cstddef>
#include <random>
#include <string>
#include <vector>

inline std::string sample(size_t size) {
    std::mt19937 random(16);
    std::vector<std::string> words;
    for (int i = 0; i < 3000; ++i) {
        std::string word;
        for (unsigned k = 2 + random() % 8; k > 0; --k) {
            word.push_back(static_cast<char>('a' + random() % 26));
        }
        words.push_back(word);
    }
    std::string out;
    while (out.size() < size) {
        for (unsigned n = 4 + random() % 11; n > 0; --n) {
            out += words[random() % words.size()];
            out.push_back(n == 1 ? '\n' : ' ');
        }
    }
    out.resize(size);
    return out;
}

#endif
