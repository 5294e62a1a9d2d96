// XML trees over small fixture files.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/embed.h"
#include "host/host.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_file;

// Reads small XML texts through one document object and checks what its tree gives back for tags,
// attributes, failed reads and entities. A test has its text written to a file in a temporary
// folder and read by the document, then queries the tree by tag name and compares attribute
// strings. Elements stay with the document, so a pointer to one is good only until the next read
// or the end of the test. The lists that carry them belong to whoever asked, and are released
// without touching the elements.
class HostXml : public testing::Test {
protected:
    void SetUp() override
    {
        host_init();
        doc = xmltree_document_new(nullptr, nullptr, nullptr);
        // A fatal failure here makes googletest skip the test body, so no test has to check doc
        // itself.
        ASSERT_NE(doc, nullptr);
    }
    void TearDown() override { object_free(doc); }

    // Writes to the same doc.xml on every call, so a second read in one test replaces the file as
    // well as the tree. Returns the document's error, zero on success.
    host_err read(const std::string &text)
    {
        write_file(tmp / "doc.xml", text);
        return read_file(tmp / "doc.xml");
    }
    // The path travels as a symbol in a list of one atom. Nothing is checked beforehand, so tests
    // can pass a missing file, a folder or a pipe and see the document's own answer.
    host_err read_file(const fs::path &file)
    {
        atom a;
        atom_setsym(&a, gensym(file.c_str()));
        return xmltree_document_read(doc, nullptr, 1, &a);
    }

    // The first PLUGIN element, which the document keeps; none without one.
    xmltree_element *first_plugin()
    {
        linklist *plugins = xmltree_document_getelementsbytagname(doc, "PLUGIN");
        if (!plugins)
            return nullptr;
        // linklist_chuck drops the list but not its items, which is why the element fetched from
        // index 0 can be returned after the list has gone.
        linklist_readonly(plugins, 1);
        auto *first = static_cast<xmltree_element *>(linklist_getindex(plugins, 0));
        linklist_chuck(plugins);
        return first;
    }

    TempDir tmp;
    xmltree_document *doc = nullptr;
};

std::string attr(xmltree_element *el, const char *name)
{
    xmltree_node *node = xmltree_element_getattributenode(el, name);
    if (!node)
        return "<none>";
    char *text = xmltree_node_getnodevalasstring(node);
    std::string out = text ? text : "<null>";
    sysmem_freeptr(text);
    return out;
}

// The name attributes of a list's elements; the list is released here.
std::vector<std::string> names(linklist *list)
{
    std::vector<std::string> out;
    if (!list)
        return out;
    linklist_readonly(list, 1);
    for (long i = 0; i < linklist_getsize(list); i++)
        out.push_back(attr(static_cast<xmltree_element *>(linklist_getindex(list, i)), "name"));
    linklist_chuck(list);
    return out;
}

// Holds four elements tagged exactly PLUGIN: a plain one, one inside a GROUP, one inside another
// PLUGIN, and one outside KNOWNPLUGINS. The lower-case plugin must not be found. Changing the
// start of this text also moves the cut that UnreadableDocumentsFail makes at 120 characters.
const char *kKnownPlugins = R"(<?xml version="1.0" encoding="UTF-8"?>
<ROOT>
  <KNOWNPLUGINS>
    <PLUGIN name="A &amp; B" format="VST" uid="1a" empty=""/>
    <GROUP><PLUGIN name="Nested"><PLUGIN name="Deeper"/></PLUGIN></GROUP>
    <plugin name="lower case"/>
    <BLACKLISTED id="/Library/Audio/Plug-Ins/VST/Bad.vst"/>
  </KNOWNPLUGINS>
  <PLUGIN name="Outside"/>
</ROOT>
)";

TEST_F(HostXml, ElementsByTagInDocumentOrder)
{
    ASSERT_EQ(read(kKnownPlugins), 0);
    // Document order puts a parent before its children, so "Nested" precedes the "Deeper" it
    // contains. The &amp; arrives decoded as a plain ampersand.
    EXPECT_EQ(names(xmltree_document_getelementsbytagname(doc, "PLUGIN")),
              (std::vector<std::string>{"A & B", "Nested", "Deeper", "Outside"}));
    EXPECT_EQ(xmltree_document_getelementsbytagname(doc, "Plugin"), nullptr) << "tags match exactly";

    linklist *known = xmltree_document_getelementsbytagname(doc, "KNOWNPLUGINS");
    ASSERT_NE(known, nullptr);
    linklist_readonly(known, 1);
    auto *top = static_cast<xmltree_element *>(linklist_getindex(known, 0));
    // "Outside" drops out here because it is a sibling of KNOWNPLUGINS, not a descendant.
    EXPECT_EQ(names(xmltree_element_getelementsbytagname(top, "PLUGIN")),
              (std::vector<std::string>{"A & B", "Nested", "Deeper"}));
    EXPECT_EQ(xmltree_element_getelementsbytagname(top, "KNOWNPLUGINS"), nullptr) << "only descendants";

    linklist *black = xmltree_element_getelementsbytagname(top, "BLACKLISTED");
    ASSERT_NE(black, nullptr);
    linklist_readonly(black, 1);
    auto *bad = static_cast<xmltree_element *>(linklist_getindex(black, 0));
    EXPECT_EQ(attr(bad, "id"), "/Library/Audio/Plug-Ins/VST/Bad.vst");
    linklist_chuck(black);
    linklist_chuck(known);
}

// The fixture's empty="" and the absent manufacturer must give different results, and "UID" must
// not match uid.
TEST_F(HostXml, AttributesByExactName)
{
    ASSERT_EQ(read(kKnownPlugins), 0);
    xmltree_element *first = first_plugin();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(attr(first, "uid"), "1a");
    EXPECT_EQ(attr(first, "empty"), "");
    EXPECT_EQ(attr(first, "UID"), "<none>");
    EXPECT_EQ(attr(first, "manufacturer"), "<none>");
}

// Names that share their first bytes, or one is the start of another.
TEST_F(HostXml, AttributesThatBeginAlikeAreTold)
{
    // uniqueId and u stand before uid on purpose: a lookup that compared only the leading bytes
    // would stop at "1" or "2" instead of reaching "3".
    ASSERT_EQ(read("<R><PLUGIN uniqueId=\"1\" u=\"2\" uid=\"3\" uidx=\"4\" name=\"n\" numInputs=\"5\"/></R>"), 0);
    xmltree_element *el = first_plugin();
    ASSERT_NE(el, nullptr);
    EXPECT_EQ(attr(el, "uid"), "3");
    EXPECT_EQ(attr(el, "u"), "2");
    EXPECT_EQ(attr(el, "uidx"), "4");
    EXPECT_EQ(attr(el, "uniqueId"), "1");
    EXPECT_EQ(attr(el, "numInputs"), "5");
    // "ui" begins both uid and uidx, and the empty name begins every name; neither is an attribute
    // of its own.
    EXPECT_EQ(attr(el, "ui"), "<none>");
    EXPECT_EQ(attr(el, ""), "<none>");
    // Tags get the same check in both directions: one name longer than PLUGIN, one shorter.
    EXPECT_EQ(xmltree_document_getelementsbytagname(doc, "PLUGINS"), nullptr);
    EXPECT_EQ(xmltree_document_getelementsbytagname(doc, "PLUG"), nullptr);
}

// The tree lives in the text the document read: a file changed on disk
// afterwards changes nothing, and the next read replaces the whole tree.
TEST_F(HostXml, ADocumentKeepsWhatItReadUntilItReadsAgain)
{
    ASSERT_EQ(read(kKnownPlugins), 0);
    xmltree_element *first = first_plugin();
    ASSERT_NE(first, nullptr);
    // Overwrites the file with as many blanks as it had bytes. If the tree still looked into the
    // file, the name would now read as spaces.
    write_file(tmp / "doc.xml", std::string(std::string(kKnownPlugins).size(), ' '));
    EXPECT_EQ(attr(first, "name"), "A & B");

    // From here on, first points into the replaced tree and must not be used.
    ASSERT_EQ(read("<R><PLUGIN name=\"Other\"/></R>"), 0);
    EXPECT_EQ(names(xmltree_document_getelementsbytagname(doc, "PLUGIN")), std::vector<std::string>{"Other"});
    EXPECT_EQ(xmltree_document_getelementsbytagname(doc, "KNOWNPLUGINS"), nullptr);
}

TEST_F(HostXml, ListsNeverFreeTheirElements)
{
    ASSERT_EQ(read(kKnownPlugins), 0);
    // A caller that frees the list as a host object must not free the nodes.
    object_free(xmltree_document_getelementsbytagname(doc, "PLUGIN"));
    // Reading the names visits each of the four elements again, so it depends on their having
    // survived the release above.
    EXPECT_EQ(names(xmltree_document_getelementsbytagname(doc, "PLUGIN")).size(), 4u);
}

TEST_F(HostXml, UnreadableDocumentsFail)
{
    struct row {
        const char *what;
        std::string text;
    };
    // The 120-character cut falls just after empty= in the first PLUGIN tag, so that text ends
    // inside a tag, before the attribute's value.
    const row rows[] = {
        {"empty", ""},
        {"not XML", "just some words\n"},
        {"truncated", std::string(kKnownPlugins).substr(0, 120)},
        {"cut inside a tag", "<KNOWNPLUGINS><PLUGIN name=\"A\""},
        {"mismatched", "<KNOWNPLUGINS><PLUGIN></KNOWNPLUGINS>"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A good read comes before each bad one; otherwise the missing PLUGIN list below would
        // prove nothing about the earlier tree being dropped.
        ASSERT_EQ(read(kKnownPlugins), 0);
        EXPECT_NE(read(r.text), 0);
        EXPECT_EQ(xmltree_document_getelementsbytagname(doc, "PLUGIN"), nullptr)
            << "a failed read leaves nothing of the earlier document";
    }
    EXPECT_NE(read_file(tmp / "missing.xml"), 0);
    EXPECT_NE(read_file(tmp.path()), 0) << "a folder";
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here,
    // so a plain open would hang the test.
    ASSERT_EQ(mkfifo((tmp / "pipe.xml").c_str(), 0600), 0);
    EXPECT_NE(read_file(tmp / "pipe.xml"), 0) << "a pipe is refused without waiting for a writer";
    // No arguments means no file name, which is an error too.
    EXPECT_NE(xmltree_document_read(doc, nullptr, 0, nullptr), 0);
}

TEST_F(HostXml, EntitiesAreNotExpanded)
{
    write_file(tmp / "secret.txt", "SECRET");
    // One entity is defined in the text, one points at secret.txt, and &#65; is the character
    // reference for A. Neither "boom" nor "SECRET" contains a capital A, so finding one shows that
    // the reference itself was decoded.
    std::string text = "<!DOCTYPE R [<!ENTITY inner \"boom\"><!ENTITY outer SYSTEM \"file://" +
                       (tmp / "secret.txt").string() + "\">]>\n<R><PLUGIN name=\"&inner;&outer;&#65;\"/></R>";
    // Entity declarations and uses do not make the read fail; they only stay unexpanded.
    ASSERT_EQ(read(text), 0);
    std::vector<std::string> got = names(xmltree_document_getelementsbytagname(doc, "PLUGIN"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].find("boom"), std::string::npos);
    EXPECT_EQ(got[0].find("SECRET"), std::string::npos);
    EXPECT_NE(got[0].find('A'), std::string::npos) << "numeric references still read";
}

}  // namespace
