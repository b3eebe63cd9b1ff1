#!/usr/bin/env python3
"""Writes src/ui/static/css/tailwind.css: the utility classes the templates use
(names and values of the Tailwind CSS scale), generated from the tables below so
that no Node.js toolchain is needed. Run after adding a class family:

    python3 scripts/gen_utility_css.py > src/ui/static/css/tailwind.css
"""

COLORS = {
    "slate": {"50": "#f8fafc", "100": "#f1f5f9", "200": "#e2e8f0", "300": "#cbd5e1", "400": "#94a3b8",
              "500": "#64748b", "600": "#475569", "700": "#334155", "800": "#1e293b", "900": "#0f172a"},
    "gray": {"50": "#f9fafb", "100": "#f3f4f6", "200": "#e5e7eb", "300": "#d1d5db", "400": "#9ca3af",
             "500": "#6b7280", "600": "#4b5563", "700": "#374151", "800": "#1f2937", "900": "#111827"},
    "red": {"50": "#fef2f2", "100": "#fee2e2", "200": "#fecaca", "300": "#fca5a5", "400": "#f87171",
            "500": "#ef4444", "600": "#dc2626", "700": "#b91c1c", "800": "#991b1b", "900": "#7f1d1d"},
    "amber": {"50": "#fffbeb", "100": "#fef3c7", "200": "#fde68a", "300": "#fcd34d", "400": "#fbbf24",
              "500": "#f59e0b", "600": "#d97706", "700": "#b45309", "800": "#92400e", "900": "#78350f"},
    "yellow": {"50": "#fefce8", "100": "#fef9c3", "200": "#fef08a", "300": "#fde047", "400": "#facc15",
               "500": "#eab308", "600": "#ca8a04", "700": "#a16207", "800": "#854d0e", "900": "#713f12"},
    "green": {"50": "#f0fdf4", "100": "#dcfce7", "200": "#bbf7d0", "300": "#86efac", "400": "#4ade80",
              "500": "#22c55e", "600": "#16a34a", "700": "#15803d", "800": "#166534", "900": "#14532d"},
    "blue": {"50": "#eff6ff", "100": "#dbeafe", "200": "#bfdbfe", "300": "#93c5fd", "400": "#60a5fa",
             "500": "#3b82f6", "600": "#2563eb", "700": "#1d4ed8", "800": "#1e40af", "900": "#1e3a8a"},
    "indigo": {"50": "#eef2ff", "100": "#e0e7ff", "200": "#c7d2fe", "300": "#a5b4fc", "400": "#818cf8",
               "500": "#6366f1", "600": "#4f46e5", "700": "#4338ca", "800": "#3730a3", "900": "#312e81"},
    "purple": {"50": "#faf5ff", "100": "#f3e8ff", "200": "#e9d5ff", "300": "#d8b4fe", "400": "#c084fc",
               "500": "#a855f7", "600": "#9333ea", "700": "#7e22ce", "800": "#6b21a8", "900": "#581c87"},
}
SPACING = ["0", "0.5", "1", "1.5", "2", "2.5", "3", "4", "5", "6", "8", "10", "12", "16", "20", "24"]

def sp(v):
    return "0px" if v == "0" else f"{float(v) * 0.25:g}rem"

def esc(name):
    return name.replace(".", "\\.").replace(":", "\\:").replace("/", "\\/").replace("[", "\\[").replace("]", "\\]")

rules = []  # (class name, declarations)
def add(name, decl):
    rules.append((name, decl))

# Layout.
for n, d in [("block", "display:block"), ("inline-block", "display:inline-block"), ("inline", "display:inline"),
             ("flex", "display:flex"), ("inline-flex", "display:inline-flex"), ("grid", "display:grid"),
             ("hidden", "display:none"), ("table", "display:table")]:
    add(n, d)
for n, d in [("flex-row", "flex-direction:row"), ("flex-col", "flex-direction:column"), ("flex-wrap", "flex-wrap:wrap"),
             ("flex-1", "flex:1 1 0%"), ("flex-none", "flex:none"), ("shrink-0", "flex-shrink:0"), ("grow", "flex-grow:1"),
             ("items-start", "align-items:flex-start"), ("items-center", "align-items:center"),
             ("items-end", "align-items:flex-end"), ("items-baseline", "align-items:baseline"),
             ("justify-start", "justify-content:flex-start"), ("justify-center", "justify-content:center"),
             ("justify-end", "justify-content:flex-end"), ("justify-between", "justify-content:space-between"),
             ("grid-cols-1", "grid-template-columns:repeat(1,minmax(0,1fr))"),
             ("grid-cols-2", "grid-template-columns:repeat(2,minmax(0,1fr))"),
             ("grid-cols-3", "grid-template-columns:repeat(3,minmax(0,1fr))"),
             ("relative", "position:relative"), ("absolute", "position:absolute"),
             ("overflow-hidden", "overflow:hidden"), ("overflow-x-auto", "overflow-x:auto"),
             ("mx-auto", "margin-left:auto;margin-right:auto"), ("ml-auto", "margin-left:auto"),
             ("mr-auto", "margin-right:auto"), ("mt-auto", "margin-top:auto")]:
    add(n, d)
for v in SPACING:
    s = sp(v)
    for p, props in [("p", ["padding"]), ("px", ["padding-left", "padding-right"]), ("py", ["padding-top", "padding-bottom"]),
                     ("pt", ["padding-top"]), ("pb", ["padding-bottom"]), ("pl", ["padding-left"]), ("pr", ["padding-right"]),
                     ("m", ["margin"]), ("mx", ["margin-left", "margin-right"]), ("my", ["margin-top", "margin-bottom"]),
                     ("mt", ["margin-top"]), ("mb", ["margin-bottom"]), ("ml", ["margin-left"]), ("mr", ["margin-right"]),
                     ("gap", ["gap"]), ("gap-x", ["column-gap"]), ("gap-y", ["row-gap"])]:
        add(f"{p}-{v}", ";".join(f"{x}:{s}" for x in props))
    add(f"space-y-{v} > :not(:last-child)", f"margin-bottom:{s}")
    add(f"space-x-{v} > :not(:last-child)", f"margin-right:{s}")
    add(f"w-{v}", f"width:{s}")
    add(f"h-{v}", f"height:{s}")
for n, d in [("w-auto", "width:auto"), ("w-full", "width:100%"), ("w-56", "width:14rem"), ("w-64", "width:16rem"),
             ("w-1/2", "width:50%"), ("w-1/3", "width:33.333333%"), ("h-auto", "height:auto"), ("h-full", "height:100%"),
             ("min-h-screen", "min-height:100vh"), ("min-w-0", "min-width:0px"), ("max-w-full", "max-width:100%"),
             ("max-w-sm", "max-width:24rem"), ("max-w-md", "max-width:28rem"), ("max-w-lg", "max-width:32rem"),
             ("max-w-xl", "max-width:36rem"), ("max-w-2xl", "max-width:42rem"), ("max-w-3xl", "max-width:48rem"),
             ("max-w-4xl", "max-width:56rem"), ("max-w-6xl", "max-width:72rem")]:
    add(n, d)

# Type.
for n, size, lh in [("xs", "0.75rem", "1rem"), ("sm", "0.875rem", "1.25rem"), ("base", "1rem", "1.5rem"),
                    ("lg", "1.125rem", "1.75rem"), ("xl", "1.25rem", "1.75rem"), ("2xl", "1.5rem", "2rem"),
                    ("3xl", "1.875rem", "2.25rem")]:
    add(f"text-{n}", f"font-size:{size};line-height:{lh}")
for n, d in [("font-normal", "font-weight:400"), ("font-medium", "font-weight:500"), ("font-semibold", "font-weight:600"),
             ("font-bold", "font-weight:700"), ("font-mono", "font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace"),
             ("italic", "font-style:italic"), ("underline", "text-decoration-line:underline"),
             ("no-underline", "text-decoration-line:none"), ("uppercase", "text-transform:uppercase"),
             ("text-left", "text-align:left"), ("text-center", "text-align:center"), ("text-right", "text-align:right"),
             ("leading-none", "line-height:1"), ("leading-tight", "line-height:1.25"),
             ("leading-relaxed", "line-height:1.625"), ("break-words", "overflow-wrap:break-word"),
             ("break-all", "word-break:break-all"), ("whitespace-nowrap", "white-space:nowrap"),
             ("whitespace-pre-wrap", "white-space:pre-wrap"), ("truncate", "overflow:hidden;text-overflow:ellipsis;white-space:nowrap"),
             ("antialiased", "-webkit-font-smoothing:antialiased;-moz-osx-font-smoothing:grayscale"),
             ("text-white", "color:#fff"), ("text-black", "color:#000"), ("bg-white", "background-color:#fff"),
             ("bg-transparent", "background-color:transparent")]:
    add(n, d)

# Colours.
for c, shades in COLORS.items():
    for s, hexv in shades.items():
        add(f"text-{c}-{s}", f"color:{hexv}")
        add(f"bg-{c}-{s}", f"background-color:{hexv}")
        add(f"border-{c}-{s}", f"border-color:{hexv}")

# Borders and effects.
for n, d in [("border", "border-width:1px"), ("border-0", "border-width:0"), ("border-2", "border-width:2px"),
             ("border-t", "border-top-width:1px"), ("border-b", "border-bottom-width:1px"),
             ("border-l", "border-left-width:1px"), ("border-r", "border-right-width:1px"),
             ("border-l-4", "border-left-width:4px"),
             ("rounded", "border-radius:0.25rem"), ("rounded-md", "border-radius:0.375rem"),
             ("rounded-lg", "border-radius:0.5rem"), ("rounded-xl", "border-radius:0.75rem"),
             ("rounded-full", "border-radius:9999px"),
             ("shadow-sm", "box-shadow:0 1px 2px 0 rgb(0 0 0 / 0.05)"),
             ("shadow", "box-shadow:0 1px 3px 0 rgb(0 0 0 / 0.1),0 1px 2px -1px rgb(0 0 0 / 0.1)"),
             ("shadow-md", "box-shadow:0 4px 6px -1px rgb(0 0 0 / 0.1),0 2px 4px -2px rgb(0 0 0 / 0.1)"),
             ("list-disc", "list-style-type:disc"), ("list-inside", "list-style-position:inside"),
             ("table-auto", "table-layout:auto"), ("border-collapse", "border-collapse:collapse"),
             ("cursor-pointer", "cursor:pointer"), ("opacity-50", "opacity:0.5")]:
    add(n, d)

HOVER = [n for n, _ in rules if n.startswith(("bg-", "text-")) and "-" in n] + ["underline"]
MD = ["block", "hidden", "flex", "flex-row", "flex-col", "ml-auto", "w-auto", "w-56", "w-64", "w-1/2", "w-1/3",
      "grid-cols-2", "grid-cols-3", "text-left", "text-right", "items-center", "justify-between", "px-6", "py-6"]

PREFLIGHT = """/* Utility style sheet of the site: the Tailwind CSS class names and
   scale used by the templates, written out as plain rules. Generated by
   scripts/gen_utility_css.py; edit the script, not this file. */
*,::before,::after{box-sizing:border-box;border-width:0;border-style:solid;border-color:#e5e7eb}
html{line-height:1.5;-webkit-text-size-adjust:100%;tab-size:4;font-family:ui-sans-serif,system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,"Noto Sans",sans-serif,"Apple Color Emoji","Segoe UI Emoji","Noto Color Emoji"}
body{margin:0;line-height:inherit}
hr{height:0;color:inherit;border-top-width:1px}
h1,h2,h3,h4,h5,h6{font-size:inherit;font-weight:inherit;margin:0}
a{color:inherit;text-decoration:inherit}
b,strong{font-weight:bolder}
code,kbd,samp,pre{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:1em}
table{text-indent:0;border-color:inherit;border-collapse:collapse}
button,input,optgroup,select,textarea{font-family:inherit;font-size:100%;font-weight:inherit;line-height:inherit;color:inherit;margin:0;padding:0}
button,[type='button'],[type='submit']{-webkit-appearance:button;background-color:transparent;background-image:none;cursor:pointer}
blockquote,dl,dd,h1,h2,h3,h4,h5,h6,figure,p,pre{margin:0}
ol,ul,menu{list-style:none;margin:0;padding:0}
img,svg,video,canvas{display:block;vertical-align:middle}
img,video{max-width:100%;height:auto}
[hidden]{display:none}
"""

out = [PREFLIGHT]
for n, d in rules:
    out.append(f".{esc(n.split(' ')[0])}{n[len(n.split(' ')[0]):] if ' ' in n else ''}{{{d}}}")
decl = dict(rules)
for n in HOVER:
    out.append(f".hover\\:{esc(n)}:hover{{{decl[n]}}}")
out.append("@media (min-width:768px){")
for n in MD:
    out.append(f"  .md\\:{esc(n)}{{{decl[n]}}}")
out.append("}")
print("\n".join(out))
