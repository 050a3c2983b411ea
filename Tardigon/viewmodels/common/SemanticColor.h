#pragma once

// The colour roles of the windows, named by what a thing is rather than by its RGB value. View
// models hand these out without Qt; ui/common/Theme.h turns them into colours for light and dark
// mode.

namespace tardigon {

enum class SemanticColor {
    label,                        // primary text
    secondaryLabel,               // subtitles, captions, inactive icons
    tertiaryLabel,                // hints
    quaternaryLabel,              // watermark text, disabled decorations
    separator,                    // lines between content
    accent,                       // the user's selection and focus colour
    alternateSelectedControlText, // text on the accent colour
    windowBackground,
    controlBackground,
    systemRed,
    systemOrange,
    systemYellow,
    systemGreen,
    systemBlue,
    systemPurple,
    systemGray,
    systemCyan,
    systemTeal,
    sectionFill, // the body of a section box
    tileFill,    // the body of a preset tile at rest
};

} // namespace tardigon
