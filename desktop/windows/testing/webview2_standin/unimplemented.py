#!/usr/bin/env python3
"""Writes, from the WebView2 SDK's header, a base class for each interface the stand-in runtime
implements: `Unimplemented<Interface>` overrides every method of the interface and of the
interfaces it extends (IUnknown aside) with one that records the call as not implemented and
answers E_NOTIMPL. The stand-in's objects derive from these and override what they do implement,
so a method the shell calls that the stand-in lacks shows in the record instead of crashing, and
a new SDK with new methods still builds.

Also writes the names of all the header's interfaces by ID, so that the record can name an
interface the shell asked for and did not get.

    unimplemented.py <WebView2.h> <output.h> <Interface>...
"""
import re
import sys

INTERFACE = re.compile(
    r'MIDL_INTERFACE\("[0-9A-Fa-f-]+"\)\s+(\w+)\s*:\s*public\s+(\w+)\s*\{\s*public:(.*?)\n\s*\};',
    re.S)
METHOD = re.compile(r'virtual\s+(?:/\*.*?\*/\s*)?HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\s*\((.*?)\)\s*=\s*0\s*;',
                    re.S)
COMMENT = re.compile(r'/\*.*?\*/', re.S)


def main():
    header, output, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(header, encoding='utf-8', errors='replace') as f:
        text = f.read()
    interfaces = {}
    order = []
    for name, base, body in INTERFACE.findall(text):
        methods = []
        for method, params in METHOD.findall(body):
            params = ' '.join(COMMENT.sub('', params).split())
            methods.append((method, params))
        interfaces[name] = (base, methods)
        order.append(name)
    if not interfaces:
        sys.exit(f'{header}: no interface found: not the WebView2 SDK?')

    out = [
        f'// Generated at build time from {header} by unimplemented.py: every method of the',
        '// interfaces below answers E_NOTIMPL and is recorded, until the stand-in overrides it.',
        '#pragma once',
        '',
        '#include <webview2_sdk.h>',
        '',
        'namespace webview2_standin {',
        '',
        '// Records `method` ("Interface::Method") as called and not implemented; E_NOTIMPL.',
        'HRESULT unimplemented(const char* method);',
        '',
        'struct InterfaceName {',
        '  const IID* id;',
        '  const char* name;',
        '};',
        f'inline constexpr InterfaceName kInterfaceNames[] = {{',
    ]
    out += [f'    {{&IID_{name}, "{name}"}},' for name in order]
    # The interfaces have no virtual destructor (COM objects end through Release); the classes
    # here give theirs one, protected.
    out += ['};', '', '#pragma GCC diagnostic push',
            '#pragma GCC diagnostic ignored "-Wunused-parameter"',
            '#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"', '']
    for name in wanted:
        if name not in interfaces:
            sys.exit(f'{header}: no interface {name}')
        chain = []
        at = name
        while at in interfaces:
            chain.append(at)
            at = interfaces[at][0]
        out.append(f'class Unimplemented{name} : public {name} {{')
        out.append(' public:')
        seen = set()
        for declaring in reversed(chain):
            for method, params in interfaces[declaring][1]:
                if (method, params) in seen:
                    continue
                seen.add((method, params))
                out.append(f'  HRESULT STDMETHODCALLTYPE {method}({params}) override {{')
                out.append(f'    return unimplemented("{declaring}::{method}");')
                out.append('  }')
        out.append('')
        out.append(' protected:')
        out.append(f'  virtual ~Unimplemented{name}() = default;')
        out.append('};')
        out.append('')
    out += ['#pragma GCC diagnostic pop', '', '}  // namespace webview2_standin', '']
    content = '\n'.join(out)
    try:
        with open(output, encoding='utf-8') as f:
            if f.read() == content:
                return
    except FileNotFoundError:
        pass
    with open(output, 'w', encoding='utf-8') as f:
        f.write(content)


if __name__ == '__main__':
    main()
