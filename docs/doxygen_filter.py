#!/usr/bin/env python3
"""Doxygen input filter for the public headers.

The headers are commented in plain // lines: a block at the top says what the file (and its
class) is for, a block right above a declaration describes it, and a comment after a member on
its line describes that member. This filter hands Doxygen the same comments as documentation
(/// and ///<) without changing a line number; the top block goes to the end of the file as the
file's (and its class's or namespace's) description. A comment followed by a blank line, an
access label or a closing brace is a section note, not documentation, and stays as it is.
K7_DECLARE_FACTORY(T) is shown as the members it declares, each with its description, on the
same line, so that every class's page lists its factory family.

Doxygen reads the comments as Markdown, where a line starting with "8912." or "- " starts a list
and the sentence it ends is cut short. With --check FILE... the filter names every documentation
line that would start a list no comment introduced (see list_problems) and exits with 1; the
docs target runs it before Doxygen.
"""
import re
import sys

TRAILING = re.compile(r'^(\s*\S[^"]*?;.*?|\s*[A-Za-z_][^"]*?,)(\s+)//\s?(.*)$')
COMMENT = re.compile(r'^(\s*)//\s?(.*)$')


FACTORY = [
    ('static k7ClassMeta* GetClassMeta();', "The class's metadata."),
    ('k7ClassMeta* GetMeta() override;', "The metadata of the object's own class."),
    ('static void RegisterMeta();', "Registers the class's metadata by name; registering twice is harmless."),
    ('static void SetConcreteClass(k7ClassMeta* concrete, int type);',
     'Makes the factories create concrete (a class derived from this one) for type; null restores this class.'),
    ('static T* _NewObject();', 'A new object holding one reference (end it with Release), or null.'),
    ('static T* _NewObjectRef();', 'A new object holding no reference, or null.'),
    ('static T* _NewObjectByType(int type);', "As _NewObject, of type's concrete class."),
    ('static T* _NewObjectRefByType(int type);', "As _NewObjectRef, of type's concrete class."),
    ('static T* _BindObject(void* memory);', "A new object constructed in the caller's memory, holding one reference."),
    ('static T* _BindObjectRef(void* memory);', "A new object constructed in the caller's memory, holding no reference."),
    ('static T* _BindObjectByType(void* memory, int type);', "As _BindObject, of type's concrete class."),
    ('static T* _BindObjectRefByType(void* memory, int type);', "As _BindObjectRef, of type's concrete class."),
]


def factory_members(line):
    m = re.match(r'^(\s*)K7_DECLARE_FACTORY\((\w+)\)\s*$', line)
    if not m:
        return None
    members = ' '.join('/** %s */ %s' % (text, decl.replace('T*', m.group(2) + '*')) for decl, text in FACTORY)
    return m.group(1) + 'public: ' + members


def top_block(lines):
    block = []
    for line in lines:
        m = COMMENT.match(line)
        if not m or line.startswith('///'):
            break
        block.append(m.group(2))
    return block


def subject_of(block, text):
    """The class, struct or namespace the top block introduces ("Name: what it is"), if declared here."""
    m = re.match(r'^(\w+)(?:<\w+>)?:', block[0]) if block else None
    if not m:
        return None
    name = m.group(1)
    if re.search(r'^\s*(class|struct)\s+(K7\w+_API\s+)?%s\b[^;]*$' % re.escape(name), text, re.M):
        return '\\class ' + name
    if re.search(r'^\s*namespace\s+%s\b' % re.escape(name), text, re.M):
        return '\\namespace ' + name
    return None


def is_declaration(line):
    s = line.strip()
    if not s or s.startswith('//') or s in ('};', '}'):
        return False
    if re.match(r'^(public|private|protected)\s*:', s):
        return False
    return not s.startswith('#') or s.startswith('#define')


LIST_ITEM = re.compile(r'^(\d+\.|-#|[-+*])(\s|$)')
SENTENCE_END = re.compile(r'\.(\s|$)')


def item_after_brief(block):
    """In a comment of more than one line Doxygen takes the first sentence as the brief
    description, and what follows it on its line begins the detailed one: a list marker there
    ("... to end. 1.") is a list. A one-line comment is all brief. Gives (line number, problem)
    pairs."""
    if len(block) < 2:
        return []
    for number, text in block:
        if not text.strip():
            return []
        end = SENTENCE_END.search(text)
        if end:
            item = LIST_ITEM.match(text[end.end():].strip())
            if not item:
                return []
            return [(number, '"%s" right after the first sentence starts the detailed description as '
                             'a list' % item.group(1))]
    return []


def items_not_introduced(block):
    """Lines starting with a list marker in the middle of a sentence: a list's first item follows
    a blank comment line or a line ending in ':', and each further item follows an item or its
    continuation (a line indented past the item's marker). Gives (line number, problem) pairs."""
    problems = []
    introduced = False  # the line before is blank or ends in ':'
    item_indent = None  # the current list's indentation; None outside a list
    for number, text in block:
        stripped = text.strip()
        indent = len(text) - len(text.lstrip())
        if not stripped:
            introduced, item_indent = True, None
            continue
        item = LIST_ITEM.match(stripped)
        if item:
            if item_indent is None and not introduced:
                problems.append((number, 'a line starting with "%s" starts a list in the middle of '
                                         'a sentence' % item.group(1)))
            item_indent = indent
        elif item_indent is not None and indent <= item_indent:
            item_indent = None
        introduced = stripped.endswith(':')
    return problems


def list_problems(block):
    """Where Doxygen would start a list that no comment introduced, in a documentation block of
    (line number, comment text) pairs: (line number, problem) pairs."""
    return item_after_brief(block) + items_not_introduced(block)


def convert(lines, blocks=None):
    """The filtered lines; blocks, when given, receives each documentation block as a list of
    (line number, comment text) pairs."""
    out = list(lines)
    blocks = [] if blocks is None else blocks
    block = top_block(lines)
    if block:
        blocks.append([(k + 1, text) for k, text in enumerate(block)])
    start = len(block)
    i = start
    previous_trailing = False
    while i < len(lines):
        line = lines[i]
        m = COMMENT.match(line)
        if m and not line.lstrip().startswith('///'):
            j = i
            while j < len(lines) and COMMENT.match(lines[j]) and not lines[j].lstrip().startswith('///'):
                j += 1
            indent = len(m.group(1))
            if previous_trailing and indent > 8:
                # The continuation of the member comment on the line above.
                for k in range(i, j):
                    c = COMMENT.match(lines[k])
                    out[k] = c.group(1) + '///< ' + c.group(2)
                    blocks[-1].append((k + 1, c.group(2)))
            elif j < len(lines) and is_declaration(lines[j]):
                blocks.append([])
                for k in range(i, j):
                    c = COMMENT.match(lines[k])
                    out[k] = c.group(1) + '/// ' + c.group(2)
                    blocks[-1].append((k + 1, c.group(2)))
            i = j
            previous_trailing = False
            continue
        factory = factory_members(line)
        if factory:
            out[i] = factory
            i += 1
            continue
        t = TRAILING.match(line)
        previous_trailing = False
        if t and not line.rstrip().endswith('{') and '///' not in line:
            out[i] = t.group(1) + t.group(2) + '///< ' + t.group(3)
            blocks.append([(i + 1, t.group(3))])
            previous_trailing = True
        i += 1
    if block:
        text = '\n'.join(lines)
        body = '\n'.join(block)
        out.append('/** \\file\n' + body + '\n*/')
        subject = subject_of(block, text)
        if subject:
            out.append('/** ' + subject + '\n' + body + '\n*/')
    return out


def read_lines(path):
    with open(path, encoding='utf-8') as f:
        return f.read().split('\n')


def check(paths):
    """Prints each list no comment introduced, as path:line: problem; 1 if there was one."""
    found = 0
    for path in paths:
        blocks = []
        convert(read_lines(path), blocks)
        for block in blocks:
            for number, problem in list_problems(block):
                print('%s:%d: %s, and the reference loses the text: reword the comment, or introduce '
                      'a list with a line ending in \':\' or a blank comment line' % (path, number, problem),
                      file=sys.stderr)
                found += 1
    return 1 if found else 0


def main():
    if sys.argv[1] == '--check':
        sys.exit(check(sys.argv[2:]))
    sys.stdout.write('\n'.join(convert(read_lines(sys.argv[1]))) + '\n')


if __name__ == '__main__':
    main()
