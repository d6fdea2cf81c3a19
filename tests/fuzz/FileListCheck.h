#pragma once

#include <cstdlib>
#include <string>

#include "SimpleXML.h"
#include "share/ShareTree.h"

// The items below the reader's current level.
inline void checkListItems(SimpleXML& xml)
{
    xml.resetCurrentChild();
    while (xml.getNextChild()) {
        if (xml.getChildName() == "File") {
            if (xml.getChildAttrib("Name").empty() || xml.getChildAttrib("TTH").size() != 39)
                std::abort();
        } else if (xml.getChildName() == "Directory") {
            xml.stepIn();
            checkListItems(xml);
            xml.stepOut();
        } else {
            std::abort();
        }
    }
}

// The tree's file list reads back as a "FileListing" whose files have a name and a TTH:
// peers reject a whole list that does not.
inline void checkFileList(ShareTree& tree)
{
    const std::string list = *tree.getFileList();
    SimpleXML xml;
    try {
        xml.fromXML(list);
    } catch (const SimpleXMLException&) {
        std::abort();
    }
    if (!xml.findChild("FileListing"))
        std::abort();
    xml.stepIn();
    checkListItems(xml);
}
