// SPDX-License-Identifier: MIT
// The session card's summary line, read from the stored userinfo text.
#include "FuzzInput.h"
#include "ScreenTexts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    exploreJSONBytes(fuzzBytes(data, size));
    for (const QString &text : {QString::fromUtf8(fuzzBytes(data, size)), fuzzUtf16(data, size)}) {
        const ContentView::Summary summary = ContentView::parseSummary(text);
        FUZZ_CHECK(!summary.subtitle.isEmpty());
    }
    return 0;
}
