// The built-in design system's texts: its style sheet, its guide for
// sessions and its sample page.
#include "page_ds/builtin_design.hpp"

namespace ax {

// The style sheet, as a view over constant storage that stays valid for the whole run. Colours,
// sizes and icons are custom properties on :root, and the rules below refer to them, so a theme
// changes by redefining properties. The dark values stand twice, once for the reader's dark scheme
// and once for a page pinned to dark, because one rule cannot join a media query with a selector;
// a dark colour has to be changed in both blocks. Both apply to screens only, which is why print
// falls back to the light values on :root.
std::string_view builtin_design_css() {
  // The raw string ends only at a closing parenthesis followed by ax and a quote, so the CSS may
  // hold quotes and parentheses but never that sequence. Icon colours are written out because
  // var() does not reach inside a data URL: the light warning icon's %239F7104 is --pq-warn's
  // #9F7104 with the hash escaped, and must change with it. Order matters too: callout variants,
  // accent bars, narrow-screen and print rules often match earlier ones in specificity and win by
  // coming later. In a column chart, --h divided by 4 spaces the grid lines, so 160px gives one
  // every 40px.
  return R"ax(/* Pelorcast design system, version 1.
   Neutral greys, one accent (a green) for links, labels and the one data
   series that matters, and status colours for status only. Light and dark
   on screen: the reader's colour scheme decides, and data-theme="light" or
   data-theme="dark" on the html element pins one. Print is always light.
   Inlined into every page when it is published; never loaded from anywhere. */

:root{
  color-scheme:light dark;
  --pq-font:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue","Noto Sans","Liberation Sans",Arial,sans-serif;
  --pq-mono:ui-monospace,"SF Mono",SFMono-Regular,Menlo,Consolas,"Liberation Mono","DejaVu Sans Mono",monospace;
  --pq-text-xs:12px;--pq-text-sm:13.5px;--pq-text-md:15.5px;--pq-text-lg:18px;
  --pq-text-xl:22px;--pq-text-2xl:28px;--pq-text-3xl:36px;
  --pq-s1:4px;--pq-s2:8px;--pq-s3:12px;--pq-s4:16px;--pq-s5:20px;
  --pq-s6:24px;--pq-s8:32px;--pq-s10:40px;--pq-s12:48px;--pq-s16:64px;
  --pq-r-sm:6px;--pq-r-md:10px;--pq-r-lg:14px;--pq-r-pill:999px;
  --pq-measure:768px;--pq-wide:1080px;
  --pq-bg:#FFFFFF;
  --pq-bg-alt:#F7F8FA;
  --pq-surface:#FFFFFF;
  --pq-sunken:#F4F6F8;
  --pq-fill:rgba(0,0,0,.045);
  --pq-fill-strong:rgba(0,0,0,.08);
  --pq-line:rgba(0,0,0,.09);
  --pq-line-strong:rgba(0,0,0,.17);
  --pq-text:#1D1E20;
  --pq-text-2:#5E5F62;
  --pq-text-3:#7F8083;
  --pq-accent:#017835;
  --pq-accent-text:#017835;
  --pq-accent-soft:#E9F5EC;
  --pq-accent-line:rgba(1,120,53,.3);
  --pq-on-accent:#FFFFFF;
  --pq-ok:#017835;
  --pq-ok-text:#017835;
  --pq-ok-soft:#E9F5EC;
  --pq-warn:#9F7104;
  --pq-warn-text:#825B01;
  --pq-warn-soft:#FBF4E6;
  --pq-danger:#CC4543;
  --pq-danger-text:#A33C39;
  --pq-danger-soft:#FEEFEC;
  --pq-viz-1:#0D9A4D;
  --pq-viz-2:#A3A4A7;
  --pq-viz-muted:#C4C5C8;
  --pq-viz-3:#D4D5D8;
  --pq-viz-grid:#EEF0F2;
  --pq-viz-axis:#D4D5D8;
  --pq-viz-track:#F0F2F4;
  --pq-shadow:0 1px 2px rgba(0,0,0,.04),0 2px 8px rgba(0,0,0,.04);
  --pq-check-on:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%23FFFFFF' stroke-width='2.2' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M5 10.4l3.2 3.2L15 6.6'/%3E%3C/svg%3E");
  --pq-i-note:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%235E5F62' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Ccircle cx='10' cy='10' r='7.6'/%3E%3Cpath d='M10 9v4.8M10 6.3v.1'/%3E%3C/svg%3E");
  --pq-i-warn:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%239F7104' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M10 2.9 18 16.6H2z'/%3E%3Cpath d='M10 8.2v3.8M10 14.3v.1'/%3E%3C/svg%3E");
  --pq-i-decision:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%23017835' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M10 2.2 17.8 10 10 17.8 2.2 10z'/%3E%3Cpath d='M7.2 10.1l1.9 1.9 3.8-3.9'/%3E%3C/svg%3E");
  --pq-i-danger:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%23CC4543' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M6.8 2.3h6.4l4.5 4.5v6.4l-4.5 4.5H6.8l-4.5-4.5V6.8z'/%3E%3Cpath d='M7.7 7.7l4.6 4.6M12.3 7.7l-4.6 4.6'/%3E%3C/svg%3E");
}

/* Dark on screen: the reader's scheme, unless the page pins light. */
@media screen and (prefers-color-scheme:dark){
:root:not([data-theme="light"]){
  --pq-bg:#121314;
  --pq-bg-alt:#18191B;
  --pq-surface:#1B1C1E;
  --pq-sunken:#1D1E20;
  --pq-fill:rgba(255,255,255,.065);
  --pq-fill-strong:rgba(255,255,255,.11);
  --pq-line:rgba(255,255,255,.1);
  --pq-line-strong:rgba(255,255,255,.19);
  --pq-text:#F4F6F8;
  --pq-text-2:#A9AAAD;
  --pq-text-3:#86878A;
  --pq-accent:#54C674;
  --pq-accent-text:#9AD5A6;
  --pq-accent-soft:#1B3021;
  --pq-accent-line:rgba(154,213,166,.35);
  --pq-on-accent:#090A0C;
  --pq-ok:#54C674;
  --pq-ok-text:#9AD5A6;
  --pq-ok-soft:#1B3021;
  --pq-warn:#DD9E04;
  --pq-warn-text:#E3BE80;
  --pq-warn-soft:#2E2412;
  --pq-danger:#FE7F77;
  --pq-danger-text:#F9AEA7;
  --pq-danger-soft:#3A2220;
  --pq-viz-1:#34A95B;
  --pq-viz-2:#6E6F72;
  --pq-viz-muted:#46474A;
  --pq-viz-3:#3A3B3E;
  --pq-viz-grid:#232427;
  --pq-viz-axis:#3A3B3E;
  --pq-viz-track:#232427;
  --pq-shadow:0 1px 2px rgba(0,0,0,.3),0 2px 8px rgba(0,0,0,.25);
  --pq-check-on:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%23090A0C' stroke-width='2.2' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M5 10.4l3.2 3.2L15 6.6'/%3E%3C/svg%3E");
  --pq-i-note:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%23A9AAAD' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Ccircle cx='10' cy='10' r='7.6'/%3E%3Cpath d='M10 9v4.8M10 6.3v.1'/%3E%3C/svg%3E");
  --pq-i-warn:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%23DD9E04' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M10 2.9 18 16.6H2z'/%3E%3Cpath d='M10 8.2v3.8M10 14.3v.1'/%3E%3C/svg%3E");
  --pq-i-decision:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%2354C674' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M10 2.2 17.8 10 10 17.8 2.2 10z'/%3E%3Cpath d='M7.2 10.1l1.9 1.9 3.8-3.9'/%3E%3C/svg%3E");
  --pq-i-danger:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%23FE7F77' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M6.8 2.3h6.4l4.5 4.5v6.4l-4.5 4.5H6.8l-4.5-4.5V6.8z'/%3E%3Cpath d='M7.7 7.7l4.6 4.6M12.3 7.7l-4.6 4.6'/%3E%3C/svg%3E");
}
}
/* Dark on screen when the page pins it, whatever the reader's scheme. */
@media screen{
:root[data-theme="dark"]{
  color-scheme:dark;
  --pq-bg:#121314;
  --pq-bg-alt:#18191B;
  --pq-surface:#1B1C1E;
  --pq-sunken:#1D1E20;
  --pq-fill:rgba(255,255,255,.065);
  --pq-fill-strong:rgba(255,255,255,.11);
  --pq-line:rgba(255,255,255,.1);
  --pq-line-strong:rgba(255,255,255,.19);
  --pq-text:#F4F6F8;
  --pq-text-2:#A9AAAD;
  --pq-text-3:#86878A;
  --pq-accent:#54C674;
  --pq-accent-text:#9AD5A6;
  --pq-accent-soft:#1B3021;
  --pq-accent-line:rgba(154,213,166,.35);
  --pq-on-accent:#090A0C;
  --pq-ok:#54C674;
  --pq-ok-text:#9AD5A6;
  --pq-ok-soft:#1B3021;
  --pq-warn:#DD9E04;
  --pq-warn-text:#E3BE80;
  --pq-warn-soft:#2E2412;
  --pq-danger:#FE7F77;
  --pq-danger-text:#F9AEA7;
  --pq-danger-soft:#3A2220;
  --pq-viz-1:#34A95B;
  --pq-viz-2:#6E6F72;
  --pq-viz-muted:#46474A;
  --pq-viz-3:#3A3B3E;
  --pq-viz-grid:#232427;
  --pq-viz-axis:#3A3B3E;
  --pq-viz-track:#232427;
  --pq-shadow:0 1px 2px rgba(0,0,0,.3),0 2px 8px rgba(0,0,0,.25);
  --pq-check-on:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%23090A0C' stroke-width='2.2' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M5 10.4l3.2 3.2L15 6.6'/%3E%3C/svg%3E");
  --pq-i-note:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%23A9AAAD' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Ccircle cx='10' cy='10' r='7.6'/%3E%3Cpath d='M10 9v4.8M10 6.3v.1'/%3E%3C/svg%3E");
  --pq-i-warn:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%23DD9E04' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M10 2.9 18 16.6H2z'/%3E%3Cpath d='M10 8.2v3.8M10 14.3v.1'/%3E%3C/svg%3E");
  --pq-i-decision:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%2354C674' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M10 2.2 17.8 10 10 17.8 2.2 10z'/%3E%3Cpath d='M7.2 10.1l1.9 1.9 3.8-3.9'/%3E%3C/svg%3E");
  --pq-i-danger:url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 20' fill='none' stroke='%23FE7F77' stroke-width='1.6' stroke-linecap='round' stroke-linejoin='round'%3E%3Cpath d='M6.8 2.3h6.4l4.5 4.5v6.4l-4.5 4.5H6.8l-4.5-4.5V6.8z'/%3E%3Cpath d='M7.7 7.7l4.6 4.6M12.3 7.7l-4.6 4.6'/%3E%3C/svg%3E");
}
}
:root[data-theme="light"]{color-scheme:light}

/* Base */
*,*::before,*::after{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%;background:var(--pq-bg)}
body{margin:0;background:var(--pq-bg);color:var(--pq-text);font-family:var(--pq-font);font-size:var(--pq-text-md);font-weight:400;line-height:1.65;-webkit-font-smoothing:antialiased;text-rendering:optimizeLegibility;overflow-wrap:break-word}
.pq-page,body:not(:has(.pq-page)){display:block;max-width:var(--pq-measure);margin:0 auto;padding:56px 32px 88px}
.pq-page--wide{max-width:var(--pq-wide)}
h1,h2,h3,h4{color:var(--pq-text);font-weight:650;letter-spacing:-.01em;margin:0;text-wrap:balance}
h1{font-size:var(--pq-text-3xl);font-weight:700;line-height:1.1;letter-spacing:-.02em;margin:0 0 var(--pq-s3)}
h2{font-size:var(--pq-text-xl);line-height:1.25;margin:52px 0 var(--pq-s3)}
h3{font-size:var(--pq-text-lg);line-height:1.3;margin:var(--pq-s8) 0 var(--pq-s2)}
h4{font-size:var(--pq-text-md);line-height:1.4;margin:var(--pq-s6) 0 var(--pq-s2)}
p{margin:0 0 var(--pq-s4)}
a{color:var(--pq-accent-text);text-decoration:underline;text-decoration-thickness:1px;text-underline-offset:2px;text-decoration-color:var(--pq-accent-line)}
a:hover{text-decoration-color:currentColor}
ul,ol{margin:0 0 var(--pq-s4);padding-left:1.4em}
li{margin:.3em 0}
li>ul,li>ol{margin:.3em 0 0}
li::marker{color:var(--pq-text-3)}
hr{border:0;border-top:1px solid var(--pq-line);margin:var(--pq-s10) 0}
img,video,canvas{max-width:100%;height:auto}
svg{max-width:100%}
mark{background:var(--pq-warn-soft);color:inherit;padding:0 .15em;border-radius:3px}
abbr[title]{text-decoration:underline dotted;text-underline-offset:2px;cursor:help}
kbd{font-family:var(--pq-mono);font-size:.82em;padding:.1em .4em;border:1px solid var(--pq-line-strong);border-bottom-width:2px;border-radius:var(--pq-r-sm);background:var(--pq-sunken);white-space:nowrap}
code{font-family:var(--pq-mono);font-size:.88em;background:var(--pq-fill);padding:.12em .35em;border-radius:5px}
strong,b{font-weight:600}
small{font-size:var(--pq-text-sm)}

/* The page header */
.pq-head{margin:0 0 var(--pq-s10);padding:0 0 var(--pq-s6);border-bottom:1px solid var(--pq-line)}
.pq-eyebrow{display:block;font-size:var(--pq-text-xs);font-weight:600;letter-spacing:.02em;color:var(--pq-accent-text);margin:0 0 var(--pq-s3)}
.pq-head h1{margin-bottom:var(--pq-s3)}
.pq-subtitle{font-size:var(--pq-text-lg);line-height:1.45;color:var(--pq-text-2);margin:0 0 var(--pq-s5)}
.pq-meta{display:flex;flex-wrap:wrap;align-items:center;gap:var(--pq-s2) var(--pq-s4);font-size:var(--pq-text-sm);color:var(--pq-text-3);margin:0}
.pq-meta>*{display:inline-flex;align-items:center;gap:var(--pq-s2)}
.pq-avatar{display:inline-grid;place-items:center;flex:none;width:24px;height:24px;border-radius:50%;background:var(--pq-accent-soft);color:var(--pq-accent-text);font-size:11px;font-weight:650;line-height:1;overflow:hidden}
.pq-avatar img{width:100%;height:100%;object-fit:cover}
.pq-lead{font-size:var(--pq-text-lg);line-height:1.6;margin:0 0 var(--pq-s6)}
.pq-section{margin:0 0 var(--pq-s8)}
.pq-section>h2:first-child{margin-top:var(--pq-s12)}
.pq-footer{margin-top:var(--pq-s16);padding-top:var(--pq-s5);border-top:1px solid var(--pq-line);font-size:var(--pq-text-sm);color:var(--pq-text-3)}
.pq-footer p{margin:0 0 var(--pq-s1)}

/* Contents */
.pq-toc{margin:0 0 var(--pq-s10);padding:var(--pq-s4) var(--pq-s5);background:var(--pq-bg-alt);border:1px solid var(--pq-line);border-radius:var(--pq-r-md);font-size:var(--pq-text-sm)}
.pq-toc__title{display:block;font-size:var(--pq-text-xs);font-weight:600;color:var(--pq-text-3);margin:0 0 var(--pq-s2)}
.pq-toc ol,.pq-toc ul{margin:0;padding-left:1.3em;columns:2;column-gap:var(--pq-s8)}
.pq-toc li{margin:.15em 0;break-inside:avoid}
.pq-toc a{color:var(--pq-text);text-decoration:none}
.pq-toc a:hover{color:var(--pq-accent-text)}

/* Callouts (and Markdown alerts, which share them) */
.pq-callout,.markdown-alert-note,.markdown-alert-tip,.markdown-alert-important,.markdown-alert-warning,.markdown-alert-caution{--pq-icon:var(--pq-i-note);position:relative;margin:var(--pq-s6) 0;padding:var(--pq-s4) var(--pq-s5) var(--pq-s4) 46px;background:var(--pq-bg-alt);border:1px solid var(--pq-line);border-radius:var(--pq-r-md);color:var(--pq-text);font-size:var(--pq-text-md)}
.pq-callout::before,.markdown-alert-note::before,.markdown-alert-tip::before,.markdown-alert-important::before,.markdown-alert-warning::before,.markdown-alert-caution::before{content:"";position:absolute;left:16px;top:calc(var(--pq-s4) + 3px);width:18px;height:18px;background:var(--pq-icon) center/18px 18px no-repeat}
.pq-callout>:last-child,[class^=markdown-alert-]>:last-child{margin-bottom:0}
.pq-callout__title{display:block;font-weight:600;margin:0 0 var(--pq-s1)}
.pq-callout--decision,.markdown-alert-important{--pq-icon:var(--pq-i-decision);background:var(--pq-accent-soft);border-color:var(--pq-accent-line)}
.pq-callout--warning,.markdown-alert-warning{--pq-icon:var(--pq-i-warn);background:var(--pq-warn-soft);border-color:color-mix(in srgb,var(--pq-warn) 28%,transparent)}
.pq-callout--danger,.markdown-alert-caution{--pq-icon:var(--pq-i-danger);background:var(--pq-danger-soft);border-color:color-mix(in srgb,var(--pq-danger) 28%,transparent)}

/* Tables */
.pq-table-wrap{overflow-x:auto;margin:var(--pq-s5) 0 var(--pq-s6);border:1px solid var(--pq-line);border-radius:var(--pq-r-md)}
.pq-table,.pq-md table{width:100%;border-collapse:collapse;font-size:var(--pq-text-sm);font-variant-numeric:tabular-nums;margin:var(--pq-s5) 0 var(--pq-s6)}
.pq-table-wrap>.pq-table{margin:0}
.pq-table th,.pq-md th{text-align:left;vertical-align:bottom;font-size:var(--pq-text-xs);font-weight:600;color:var(--pq-text-2);background:var(--pq-bg-alt);padding:var(--pq-s2) var(--pq-s3);border-bottom:1px solid var(--pq-line-strong)}
.pq-table td,.pq-md td{padding:var(--pq-s2) var(--pq-s3);border-bottom:1px solid var(--pq-line);vertical-align:top}
.pq-table-wrap>.pq-table tbody tr:last-child td{border-bottom:0}
.pq-table .num,.pq-table [align=right],.pq-md [align=right]{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.pq-md [align=center]{text-align:center}
.pq-table .dim,.pq-dim{color:var(--pq-text-3)}
.pq-table tfoot td{font-weight:600;border-top:1px solid var(--pq-line-strong);border-bottom:0}
@media screen{.pq-table thead th,.pq-md thead th{position:sticky;top:0;z-index:1}}

/* KPI tiles */
.pq-kpis{display:grid;grid-template-columns:repeat(auto-fit,minmax(160px,1fr));gap:var(--pq-s3);margin:var(--pq-s6) 0}
.pq-kpi{min-width:0;padding:var(--pq-s4);background:var(--pq-surface);border:1px solid var(--pq-line);border-radius:var(--pq-r-md);box-shadow:var(--pq-shadow)}
.pq-kpi__label{display:block;font-size:var(--pq-text-xs);font-weight:500;color:var(--pq-text-2)}
.pq-kpi__value{display:block;margin:var(--pq-s1) 0 2px;font-size:var(--pq-text-2xl);font-weight:650;line-height:1.2;letter-spacing:-.02em;font-variant-numeric:tabular-nums}
.pq-kpi__value small{margin-left:2px;font-size:var(--pq-text-sm);font-weight:500;letter-spacing:0;color:var(--pq-text-3)}
.pq-kpi__delta{display:block;font-size:var(--pq-text-xs);color:var(--pq-text-3);font-variant-numeric:tabular-nums}
.pq-kpi__delta.is-good{color:var(--pq-ok-text)}
.pq-kpi__delta.is-bad{color:var(--pq-danger-text)}
.pq-spark{display:block;width:100%;height:28px;margin-top:var(--pq-s2);overflow:visible}
.pq-spark__line{fill:none;stroke:var(--pq-viz-1);stroke-width:1.5;stroke-linecap:round;stroke-linejoin:round;vector-effect:non-scaling-stroke}
.pq-spark__area{fill:var(--pq-accent-soft);stroke:none}

/* Cards */
.pq-cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(200px,1fr));gap:var(--pq-s3);margin:var(--pq-s5) 0 var(--pq-s6)}
.pq-card{min-width:0;padding:var(--pq-s4) var(--pq-s5);background:var(--pq-surface);border:1px solid var(--pq-line);border-radius:var(--pq-r-md);box-shadow:var(--pq-shadow)}
.pq-card>:last-child{margin-bottom:0}
.pq-card__title{display:block;margin:0 0 var(--pq-s1);font-size:var(--pq-text-md);font-weight:600;line-height:1.4}
.pq-card__meta{display:flex;flex-wrap:wrap;align-items:center;gap:var(--pq-s2);margin:0 0 var(--pq-s2);font-size:var(--pq-text-xs);color:var(--pq-text-3)}
.pq-card p{font-size:var(--pq-text-sm);color:var(--pq-text-2)}

/* Status pills */
.pq-pill{display:inline-flex;align-items:center;gap:6px;padding:2px 9px;border-radius:var(--pq-r-pill);background:var(--pq-fill);color:var(--pq-text-2);font-size:var(--pq-text-xs);font-weight:550;line-height:18px;white-space:nowrap;vertical-align:middle}
.pq-pill::before{content:"";flex:none;width:6px;height:6px;border-radius:50%;background:currentColor}
.pq-pill--plain::before{display:none}
.pq-pill--ok{background:var(--pq-ok-soft);color:var(--pq-ok-text)}
.pq-pill--warn{background:var(--pq-warn-soft);color:var(--pq-warn-text)}
.pq-pill--danger{background:var(--pq-danger-soft);color:var(--pq-danger-text)}
.pq-pill--accent{background:var(--pq-accent);color:var(--pq-on-accent)}
.pq-pill--outline{background:transparent;box-shadow:inset 0 0 0 1px var(--pq-line-strong)}

/* Steps and timeline */
.pq-steps{list-style:none;counter-reset:pq-step;margin:var(--pq-s5) 0 var(--pq-s6);padding:0}
.pq-steps>li{position:relative;counter-increment:pq-step;margin:0;padding:0 0 var(--pq-s5) 44px}
.pq-steps>li::before{content:counter(pq-step);position:absolute;left:0;top:0;display:grid;place-items:center;width:28px;height:28px;border-radius:50%;background:var(--pq-fill);color:var(--pq-text-2);font-size:var(--pq-text-sm);font-weight:600;font-variant-numeric:tabular-nums}
.pq-steps>li::after{content:"";position:absolute;left:13.5px;top:32px;bottom:4px;width:1px;background:var(--pq-line-strong)}
.pq-steps>li:last-child{padding-bottom:0}
.pq-steps>li:last-child::after{display:none}
.pq-steps>li.is-done::before{content:"";background:var(--pq-accent) var(--pq-check-on) center/15px 15px no-repeat}
.pq-steps>li.is-current::before{background:var(--pq-accent-soft);color:var(--pq-accent-text);box-shadow:inset 0 0 0 1.5px var(--pq-accent)}
.pq-step__title{display:block;font-weight:600;line-height:28px}
.pq-step__meta{display:block;font-size:var(--pq-text-sm);color:var(--pq-text-2)}
.pq-timeline{list-style:none;margin:var(--pq-s5) 0 var(--pq-s6) 5px;padding:0;border-left:1px solid var(--pq-line-strong)}
.pq-timeline>li{position:relative;display:grid;grid-template-columns:110px minmax(0,1fr);gap:var(--pq-s4);margin:0;padding:0 0 var(--pq-s4) var(--pq-s5)}
.pq-timeline>li:last-child{padding-bottom:0}
.pq-timeline>li::before{content:"";position:absolute;left:-6px;top:6px;width:11px;height:11px;border-radius:50%;background:var(--pq-bg);box-shadow:inset 0 0 0 2px var(--pq-line-strong)}
.pq-timeline>li.is-done::before{background:var(--pq-accent);box-shadow:none}
.pq-timeline>li.is-current::before{box-shadow:inset 0 0 0 3px var(--pq-accent)}
.pq-timeline__when{font-size:var(--pq-text-sm);color:var(--pq-text-3);font-variant-numeric:tabular-nums}
.pq-timeline__body>:last-child{margin-bottom:0}

/* Checklists (and Markdown task lists) */
.pq-checklist,ul:has(>li>input[type=checkbox]){list-style:none;margin:var(--pq-s4) 0 var(--pq-s5);padding-left:0}
.pq-checklist>li,ul:has(>li>input[type=checkbox])>li{position:relative;margin:var(--pq-s2) 0;padding-left:30px}
.pq-checklist>li::before,ul:has(>li>input[type=checkbox])>li>input[type=checkbox]{content:"";position:absolute;left:0;top:.2em;width:18px;height:18px;margin:0;border-radius:5px;background:var(--pq-surface);box-shadow:inset 0 0 0 1.5px var(--pq-line-strong);-webkit-appearance:none;appearance:none}
.pq-checklist>li.is-done::before,ul:has(>li>input[type=checkbox])>li>input[type=checkbox]:checked{background:var(--pq-accent) var(--pq-check-on) center/13px 13px no-repeat;box-shadow:none}
.pq-checklist>li.is-done,ul:has(>li>input[type=checkbox])>li:has(>input:checked){color:var(--pq-text-2)}

/* Code and quotes */
pre,.pq-code{margin:var(--pq-s4) 0 var(--pq-s5);padding:var(--pq-s3) var(--pq-s4);overflow-x:auto;background:var(--pq-sunken);border:1px solid var(--pq-line);border-radius:var(--pq-r-md);font-family:var(--pq-mono);font-size:var(--pq-text-sm);line-height:1.55;tab-size:2}
pre code,.pq-code code{padding:0;background:none;border-radius:0;font-size:inherit}
blockquote,.pq-quote{margin:var(--pq-s5) 0;padding:var(--pq-s1) 0 var(--pq-s1) var(--pq-s5);border-left:3px solid var(--pq-line-strong);color:var(--pq-text-2)}
.pq-quote{font-size:var(--pq-text-lg);line-height:1.55}
blockquote>:last-child{margin-bottom:0}
.pq-quote cite,.pq-quote footer{display:block;margin-top:var(--pq-s2);font-size:var(--pq-text-sm);font-style:normal;color:var(--pq-text-3)}

/* Charts: sizes come from --v on a fill (a percentage) and --h on a
   column chart; no scripts. */
.pq-chart{margin:var(--pq-s6) 0;padding:var(--pq-s4) var(--pq-s5);background:var(--pq-surface);border:1px solid var(--pq-line);border-radius:var(--pq-r-md)}
.pq-chart__head{display:flex;flex-wrap:wrap;align-items:flex-start;justify-content:space-between;gap:var(--pq-s2) var(--pq-s4);margin:0 0 var(--pq-s4)}
.pq-chart__title{margin:0;font-size:var(--pq-text-md);font-weight:600;line-height:1.4}
.pq-chart__sub{margin:2px 0 0;font-size:var(--pq-text-xs);color:var(--pq-text-3)}
.pq-chart__foot{margin:var(--pq-s3) 0 0;font-size:var(--pq-text-xs);color:var(--pq-text-3)}
.pq-legend{display:flex;flex-wrap:wrap;gap:var(--pq-s1) var(--pq-s4);margin:0;padding:0;list-style:none;font-size:var(--pq-text-xs);color:var(--pq-text-2)}
.pq-legend li{margin:0}
.pq-key{display:inline-flex;align-items:center;gap:6px}
.pq-key::before{content:"";width:10px;height:10px;border-radius:3px;background:var(--pq-viz-1)}
.pq-key--2::before{background:var(--pq-viz-2)}
.pq-key--3::before{background:var(--pq-viz-3)}
.pq-key--line::before{width:14px;height:0;border-radius:0;border-top:2px dashed var(--pq-text-3);background:none}
.pq-bars{display:grid;gap:var(--pq-s2);margin:0;padding:0;list-style:none}
.pq-bar{display:grid;grid-template-columns:minmax(90px,32%) minmax(0,1fr) auto;align-items:center;gap:var(--pq-s3);margin:0;font-size:var(--pq-text-sm)}
.pq-bar__label{overflow:hidden;color:var(--pq-text-2);text-overflow:ellipsis;white-space:nowrap}
.pq-bar__track{position:relative;height:10px;overflow:hidden;background:var(--pq-viz-track);border-radius:var(--pq-r-pill)}
.pq-bar__fill{display:block;width:var(--v,0%);min-width:2px;height:100%;background:var(--pq-viz-1);border-radius:inherit}
.pq-bars--muted .pq-bar__fill,.pq-bar--muted .pq-bar__fill{background:var(--pq-viz-muted)}
.pq-bar--accent .pq-bar__fill,.pq-bars--muted .pq-bar--accent .pq-bar__fill{background:var(--pq-viz-1)}
.pq-bar__value{min-width:3.5em;text-align:right;font-variant-numeric:tabular-nums}
.pq-columns{--h:180px;display:grid;grid-auto-columns:minmax(0,1fr);grid-auto-flow:column;align-items:end;gap:var(--pq-s2);height:var(--h);margin:var(--pq-s6) 0 30px;padding:0;list-style:none;border-bottom:1px solid var(--pq-viz-axis);background:repeating-linear-gradient(to top,transparent 0,transparent calc(var(--h) / 4 - 1px),var(--pq-viz-grid) calc(var(--h) / 4 - 1px),var(--pq-viz-grid) calc(var(--h) / 4))}
.pq-col{position:relative;display:flex;flex-direction:column;align-items:center;justify-content:flex-end;height:100%;margin:0}
.pq-col__fill{display:block;width:100%;max-width:44px;height:var(--v,0%);min-height:2px;background:var(--pq-viz-1);border-radius:4px 4px 0 0}
.pq-columns--muted .pq-col__fill,.pq-col--muted .pq-col__fill{background:var(--pq-viz-muted)}
.pq-col--accent .pq-col__fill,.pq-columns--muted .pq-col--accent .pq-col__fill{background:var(--pq-viz-1)}
.pq-col__value{margin-bottom:4px;font-size:var(--pq-text-xs);color:var(--pq-text-2);font-variant-numeric:tabular-nums;white-space:nowrap}
.pq-col__label{position:absolute;top:100%;margin-top:6px;font-size:var(--pq-text-xs);color:var(--pq-text-3);white-space:nowrap}
.pq-progress{display:block;height:8px;overflow:hidden;background:var(--pq-viz-track);border-radius:var(--pq-r-pill)}
.pq-progress>span{display:block;width:var(--v,0%);min-width:2px;height:100%;background:var(--pq-viz-1);border-radius:inherit}
.pq-svg{display:block;width:100%;height:auto;overflow:visible;font-family:var(--pq-font)}
.pq-svg .grid{fill:none;stroke:var(--pq-viz-grid);stroke-width:1}
.pq-svg .axis{fill:none;stroke:var(--pq-viz-axis);stroke-width:1}
.pq-svg .line{fill:none;stroke:var(--pq-viz-1);stroke-width:2;stroke-linecap:round;stroke-linejoin:round}
.pq-svg .line--2{stroke:var(--pq-viz-2)}
.pq-svg .line--dashed{stroke:var(--pq-text-3);stroke-width:1.5;stroke-dasharray:4 4}
.pq-svg .area{fill:var(--pq-accent-soft);stroke:none}
.pq-svg .dot{fill:var(--pq-surface);stroke:var(--pq-viz-1);stroke-width:2}
.pq-svg .dot--2{stroke:var(--pq-viz-2)}
.pq-svg .bar{fill:var(--pq-viz-1)}
.pq-svg .bar--2{fill:var(--pq-viz-2)}
.pq-svg .bar--3{fill:var(--pq-viz-3)}
.pq-svg .label{fill:var(--pq-text-3);font-size:11px;font-variant-numeric:tabular-nums}
.pq-svg .label--strong{fill:var(--pq-text);font-weight:600}

/* Figures, facts, layout */
.pq-figure{margin:var(--pq-s6) 0}
.pq-figure>img,.pq-figure>svg{display:block;border-radius:var(--pq-r-md)}
.pq-figure>pre,.pq-figure>.pq-code{margin:0}
.pq-figure figcaption{margin-top:var(--pq-s2);font-size:var(--pq-text-xs);color:var(--pq-text-3)}
.pq-facts{display:grid;grid-template-columns:max-content minmax(0,1fr);gap:var(--pq-s2) var(--pq-s6);margin:var(--pq-s4) 0 var(--pq-s5);font-size:var(--pq-text-sm)}
.pq-facts dt{color:var(--pq-text-3)}
.pq-facts dd{margin:0}
.pq-grid{display:grid;grid-template-columns:repeat(var(--cols,2),minmax(0,1fr));gap:var(--pq-s4);margin:var(--pq-s5) 0}
.pq-grid--3{--cols:3}
.pq-grid>*{min-width:0}
.pq-grid>.pq-chart,.pq-grid>.pq-card,.pq-grid>.pq-callout{margin:0}

/* Text */
.pq-muted{color:var(--pq-text-2)}
.pq-faint{color:var(--pq-text-3)}
.pq-small{font-size:var(--pq-text-sm)}
.pq-num,.num{font-variant-numeric:tabular-nums}
.pq-nowrap{white-space:nowrap}

/* Markdown pages */
.pq-md>h1:first-child{margin-bottom:var(--pq-s6)}
.pq-md img{border-radius:var(--pq-r-md)}
.pq-md del{color:var(--pq-text-3)}
.footnote-reference{font-size:.75em;line-height:0}
.footnote-reference a{text-decoration:none}
.footnote-definition{display:flex;gap:var(--pq-s2);margin:var(--pq-s2) 0;font-size:var(--pq-text-sm);color:var(--pq-text-2)}
:not(.footnote-definition)+.footnote-definition{margin-top:var(--pq-s10);padding-top:var(--pq-s4);border-top:1px solid var(--pq-line)}
.footnote-definition>p{margin:0}
.footnote-definition-label{min-width:1.4em;color:var(--pq-text-3);font-variant-numeric:tabular-nums}

/* Narrow screens */
@media screen and (max-width:640px){
.pq-page,body:not(:has(.pq-page)){padding:32px 18px 56px}
h1{font-size:var(--pq-text-2xl)}
h2{margin-top:40px}
.pq-grid,.pq-grid--3{grid-template-columns:minmax(0,1fr)}
.pq-toc ol,.pq-toc ul{columns:1}
.pq-timeline>li{grid-template-columns:minmax(0,1fr);gap:2px}
.pq-bar{grid-template-columns:minmax(0,1fr) auto}
.pq-bar__label{grid-column:1/-1}
.pq-facts{grid-template-columns:minmax(0,1fr);gap:0}
.pq-facts dd{margin-bottom:var(--pq-s2)}
}

/* Print and PDF: always light */
@page{margin:16mm 15mm}
@media print{
:root{color-scheme:light}
html,body{background:#FFFFFF;-webkit-print-color-adjust:exact;print-color-adjust:exact}
body{font-size:13.5px;line-height:1.55}
.pq-page,body:not(:has(.pq-page)){max-width:none;margin:0;padding:0}
h1,h2,h3,h4{break-after:avoid;page-break-after:avoid}
.pq-kpi,.pq-card,.pq-callout,[class^=markdown-alert-],.pq-chart,.pq-figure,pre,.pq-code,blockquote,.pq-quote,tr,.pq-steps>li,.pq-timeline>li,.pq-bar,.pq-columns{break-inside:avoid;page-break-inside:avoid}
thead{display:table-header-group}
.pq-table thead th,.pq-md thead th{position:static}
.pq-kpi,.pq-card{box-shadow:none}
a{color:var(--pq-text);text-decoration:none}
.pq-break{break-before:page;page-break-before:always}
.pq-no-print{display:none!important}
}
)ax";
}

// The guide in Markdown, which describe_space_design_system sends whole as "guide". It restates
// facts that the style sheet decides, and nothing ties the two together: the class names in its
// table, the 2px minimum of a bar, the 180px default height of a column chart with grid lines at
// each quarter, and the blocks that print keeps unsplit. A renamed class or a changed default has
// to be carried over here by hand, or sessions will write pages whose markup matches no rule.
std::string_view builtin_design_guide() {
  // The text starts right after the opening parenthesis, so the heading is its first line with no
  // blank line before it. The code fences, quotes and backticks inside are plain characters of the
  // raw string. The opt-in meta tag is spelled out here, in the prose and again in the skeleton,
  // while the "how" text takes it from kDesignOptInMeta; a change to that constant does not reach
  // these copies. The skeleton's main element carries pq-page, the same class as the built-in
  // kit's wrapper.
  return R"ax(# Pelorcast: building a page

Pelorcast pages are calm, precise documents. They read like white paper, turn dark on screen when the reader's system is dark, and are always light in print and PDF. Greys carry the page; one accent (a green) marks links, labels and the one data series that matters. Status colours (green, amber, red) are for status only. Pages use the system's own fonts. Write in sentence case, never in all capitals.

**Markdown pages get the design system automatically.** Headings, tables (right-align number columns with `|---:|`), task lists, code, quotes and the alerts `> [!NOTE]`, `> [!WARNING]`, `> [!IMPORTANT]` (a decision) and `> [!CAUTION]` are styled for you, and raw HTML with the classes below works inside Markdown.

**HTML pages declare `<meta name="pelorcast-ds" content="auto">` in their head** and get the style sheet inlined when they are published, so the page, its HTML download and its PDF stay self-contained. Never paste the CSS; never load fonts, scripts or images from the web. Use the classes, and the `--pq-*` variables for a small style the kit lacks.

## Rules

- One page is one `<main class="pq-page">`. Use `pq-page pq-page--wide` for wide tables or dashboards.
- One accent in charts, greys for the rest. No rainbow, no second axis.
- Status colours mean status, and every status is also said in words ("On track", "At risk").
- Numbers are right-aligned with `class="num"`; keep units small (`<small>ms</small>`).
- Prefer a table, a KPI row or a chart to paragraphs of numbers, and a callout for what the reader must notice or decide.

## Page skeleton

```html
<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="pelorcast-ds" content="auto">
<title>Billing migration: plan</title>
</head>
<body>
<main class="pq-page">
  <header class="pq-head">
    <span class="pq-eyebrow">Plan · Payments</span>
    <h1>Billing migration</h1>
    <p class="pq-subtitle">Moving invoices to the new ledger by March.</p>
    <div class="pq-meta">
      <span><span class="pq-avatar">RK</span> Rosa Kettering</span>
      <span>12 Feb 2026</span>
      <span class="pq-pill pq-pill--ok">On track</span>
    </div>
  </header>
  <nav class="pq-toc">
    <span class="pq-toc__title">Contents</span>
    <ol><li><a href="#why">Why</a></li><li><a href="#steps">Steps</a></li></ol>
  </nav>
  <section class="pq-section" id="why">
    <h2>Why</h2>
    <p class="pq-lead">One sentence the reader must take away.</p>
  </section>
  <footer class="pq-footer">Prepared with Pelorcast.</footer>
</main>
</body>
</html>
```

## Classes

| Family | Classes |
|---|---|
| Frame | `pq-page`, `pq-page--wide`, `pq-head`, `pq-eyebrow`, `pq-subtitle`, `pq-meta`, `pq-avatar`, `pq-lead`, `pq-section`, `pq-footer` |
| Contents | `pq-toc`, `pq-toc__title` |
| Callouts | `pq-callout`, `pq-callout--warning`, `pq-callout--decision`, `pq-callout--danger`, `pq-callout__title` |
| Tables | `pq-table`, `pq-table-wrap`, `pq-dim`, and `num` and `dim` on cells |
| KPI tiles | `pq-kpis`, `pq-kpi`, `pq-kpi__label`, `pq-kpi__value`, `pq-kpi__delta` (with `is-good`, `is-bad`), `pq-spark`, `pq-spark__line`, `pq-spark__area` |
| Cards | `pq-cards`, `pq-card`, `pq-card__title`, `pq-card__meta` |
| Status | `pq-pill` with `pq-pill--plain` (no dot), `pq-pill--ok`, `pq-pill--warn`, `pq-pill--danger`, `pq-pill--accent`, `pq-pill--outline` |
| Steps and timeline | `pq-steps`, `pq-step__title`, `pq-step__meta`, `pq-timeline`, `pq-timeline__when`, `pq-timeline__body` (items with `is-done`, `is-current`) |
| Checklist | `pq-checklist` (items with `is-done`) |
| Code and quotes | `pq-code`, `pq-quote` |
| Charts | `pq-chart`, `pq-chart__head`, `pq-chart__title`, `pq-chart__sub`, `pq-chart__foot`, `pq-legend`, `pq-key`, `pq-key--2`, `pq-key--3`, `pq-key--line`, `pq-bars`, `pq-bars--muted`, `pq-bar`, `pq-bar--muted`, `pq-bar--accent`, `pq-bar__label`, `pq-bar__track`, `pq-bar__fill`, `pq-bar__value`, `pq-columns`, `pq-columns--muted`, `pq-col`, `pq-col--muted`, `pq-col--accent`, `pq-col__fill`, `pq-col__value`, `pq-col__label`, `pq-progress`, `pq-svg` (inside it: `grid`, `axis`, `line`, `line--2`, `line--dashed`, `area`, `dot`, `dot--2`, `bar`, `bar--2`, `bar--3`, `label`, `label--strong`) |
| Figures and layout | `pq-figure`, `pq-facts`, `pq-grid`, `pq-grid--3`, `pq-break`, `pq-no-print` |
| Text | `pq-muted`, `pq-faint`, `pq-small`, `pq-num`, `pq-nowrap` |
| Markdown | `pq-md`, and the classes Markdown conversion gives: `markdown-alert-note`, `markdown-alert-tip`, `markdown-alert-important`, `markdown-alert-warning`, `markdown-alert-caution`, `footnote-definition`, `footnote-definition-label` |

## Charts (no scripts needed)

Sizes are custom properties, so charts are plain HTML.

Horizontal bars: `--v` on the fill is the bar's length as a percentage (default 0%, never thinner than 2px). Mute a whole chart with `pq-bars--muted` and lift the one bar that matters with `pq-bar--accent`.

```html
<ul class="pq-bars pq-bars--muted">
  <li class="pq-bar pq-bar--accent"><span class="pq-bar__label">Refunds</span>
    <span class="pq-bar__track"><span class="pq-bar__fill" style="--v:82%"></span></span>
    <span class="pq-bar__value">412</span></li>
  <li class="pq-bar"><span class="pq-bar__label">Log-in</span>
    <span class="pq-bar__track"><span class="pq-bar__fill" style="--v:47%"></span></span>
    <span class="pq-bar__value">236</span></li>
</ul>
```

Columns: `--h` on `pq-columns` is the plot height (default 180px; grid lines every 25% of it), `--v` on each `pq-col__fill` its height.

```html
<ul class="pq-columns" style="--h:160px">
  <li class="pq-col"><span class="pq-col__value">38</span><span class="pq-col__fill" style="--v:38%"></span><span class="pq-col__label">Mon</span></li>
  <li class="pq-col pq-col--accent"><span class="pq-col__value">91</span><span class="pq-col__fill" style="--v:91%"></span><span class="pq-col__label">Tue</span></li>
</ul>
```

Lines: an inline `<svg class="pq-svg" viewBox="0 0 600 200">` with `grid` and `axis` lines, the series as `<path class="line">` (a second series `line--2`, a target `line--dashed`), an optional `area` under it, `dot`s and `label`s. Keep one line in the accent; the others grey.

Progress: `<span class="pq-progress"><span style="--v:64%"></span></span>`.

Legends: `<ul class="pq-legend"><li class="pq-key">This year</li><li class="pq-key pq-key--2">Last year</li><li class="pq-key pq-key--line">Target</li></ul>`.

Wrap a chart in `<figure class="pq-chart">` with a `pq-chart__head` (title and `pq-chart__sub`) and a `pq-chart__foot` for the source.

## Print and PDF

Print is always light, whatever the screen shows. Tiles, cards, callouts, charts, figures, code, quotes, table rows, steps, timeline items and bars never split across pages; table headers repeat on every page; links print as plain text. Put `pq-break` on a section that must start a new page, and `pq-no-print` on anything that only makes sense on screen.
)ax";
}

// A complete HTML page that opts in through its meta tag and carries no CSS of its own, so it gets
// its look only once the style sheet is inlined. It becomes the built-in kit's example and passes
// through the same 60,000-byte limit as any other kit's: if it grew beyond that, sessions would
// get it cut short, without its closing tags. Its classes have to exist in the style sheet above,
// since a misspelt one simply has no effect.
std::string_view builtin_design_example() {
  // The charts are drawn by hand, so a changed figure needs its geometry changed too. Bars are
  // scaled to the largest value, not to 100: the top topic's 31% fills the track, and 22% gets
  // 22/31, or 71%. In the reply-time chart, 60 minutes lies at y=20 and each 15 minutes less adds
  // 40, so the last point, 36, lies at 20 + 24 * 40 / 15 = 84, and the 45-minute target at 60.
  // SVG's y grows downwards, so a sparkline whose numbers fall is rising. The query's greater-than
  // sign is escaped because it stands in HTML.
  return R"ax(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="pelorcast-ds" content="auto">
<title>Support desk: October review</title>
</head>
<body>
<main class="pq-page">
  <header class="pq-head">
    <span class="pq-eyebrow">Report · Customer support</span>
    <h1>Support desk: October review</h1>
    <p class="pq-subtitle">Faster first replies, fewer reopened tickets, and one decision to take on weekend cover.</p>
    <div class="pq-meta">
      <span><span class="pq-avatar">MO</span> Mira Okafor</span>
      <span>3 November 2026</span>
      <span class="pq-pill pq-pill--ok">On track</span>
    </div>
  </header>

  <nav class="pq-toc">
    <span class="pq-toc__title">Contents</span>
    <ol>
      <li><a href="#numbers">The month in numbers</a></li>
      <li><a href="#volume">Volume and reply times</a></li>
      <li><a href="#questions">What people asked</a></li>
      <li><a href="#decision">Weekend cover</a></li>
      <li><a href="#next">Next steps</a></li>
    </ol>
  </nav>

  <section class="pq-section" id="numbers">
    <h2>The month in numbers</h2>
    <p class="pq-lead">We answered 2,418 tickets, 9% more than in September, and replied first within 41 minutes on a typical day.</p>
    <div class="pq-kpis">
      <div class="pq-kpi">
        <span class="pq-kpi__label">Tickets answered</span>
        <span class="pq-kpi__value">2,418</span>
        <span class="pq-kpi__delta">+9% on September</span>
        <svg class="pq-spark" viewBox="0 0 100 28" preserveAspectRatio="none" aria-hidden="true"><path class="pq-spark__area" d="M0 22 L20 19 L40 20 L60 14 L80 12 L100 8 L100 28 L0 28 Z"/><path class="pq-spark__line" d="M0 22 L20 19 L40 20 L60 14 L80 12 L100 8"/></svg>
      </div>
      <div class="pq-kpi">
        <span class="pq-kpi__label">Median first reply</span>
        <span class="pq-kpi__value">41<small>min</small></span>
        <span class="pq-kpi__delta is-good">−12 min</span>
        <svg class="pq-spark" viewBox="0 0 100 28" preserveAspectRatio="none" aria-hidden="true"><path class="pq-spark__line" d="M0 6 L20 9 L40 8 L60 14 L80 17 L100 20"/></svg>
      </div>
      <div class="pq-kpi">
        <span class="pq-kpi__label">Reopened</span>
        <span class="pq-kpi__value">3.1<small>%</small></span>
        <span class="pq-kpi__delta is-good">−0.8 pts</span>
        <svg class="pq-spark" viewBox="0 0 100 28" preserveAspectRatio="none" aria-hidden="true"><path class="pq-spark__line" d="M0 10 L20 12 L40 9 L60 15 L80 18 L100 19"/></svg>
      </div>
      <div class="pq-kpi">
        <span class="pq-kpi__label">Satisfaction</span>
        <span class="pq-kpi__value">4.6<small>/5</small></span>
        <span class="pq-kpi__delta is-bad">−0.1</span>
        <svg class="pq-spark" viewBox="0 0 100 28" preserveAspectRatio="none" aria-hidden="true"><path class="pq-spark__line" d="M0 8 L20 7 L40 8 L60 9 L80 8 L100 10"/></svg>
      </div>
    </div>
  </section>

  <section class="pq-section" id="volume">
    <h2>Volume and reply times</h2>
    <div class="pq-grid">
      <figure class="pq-chart">
        <div class="pq-chart__head">
          <div><p class="pq-chart__title">Tickets per week</p><p class="pq-chart__sub">October, all channels</p></div>
        </div>
        <ul class="pq-columns pq-columns--muted" style="--h:150px">
          <li class="pq-col"><span class="pq-col__value">512</span><span class="pq-col__fill" style="--v:78%"></span><span class="pq-col__label">Wk 40</span></li>
          <li class="pq-col"><span class="pq-col__value">548</span><span class="pq-col__fill" style="--v:83%"></span><span class="pq-col__label">Wk 41</span></li>
          <li class="pq-col"><span class="pq-col__value">590</span><span class="pq-col__fill" style="--v:89%"></span><span class="pq-col__label">Wk 42</span></li>
          <li class="pq-col pq-col--accent"><span class="pq-col__value">661</span><span class="pq-col__fill" style="--v:100%"></span><span class="pq-col__label">Wk 43</span></li>
        </ul>
        <p class="pq-chart__foot">Week 43 carried the pricing e-mail.</p>
      </figure>
      <figure class="pq-chart">
        <div class="pq-chart__head">
          <div><p class="pq-chart__title">Median first reply</p><p class="pq-chart__sub">Minutes, by week</p></div>
          <ul class="pq-legend"><li class="pq-key">2026</li><li class="pq-key pq-key--line">Target</li></ul>
        </div>
        <svg class="pq-svg" viewBox="0 0 300 160" role="img" aria-label="Median first reply fell from 58 to 36 minutes, under the 45-minute target from week 42">
          <line class="grid" x1="30" y1="20" x2="300" y2="20"/>
          <line class="grid" x1="30" y1="60" x2="300" y2="60"/>
          <line class="grid" x1="30" y1="100" x2="300" y2="100"/>
          <line class="axis" x1="30" y1="140" x2="300" y2="140"/>
          <text class="label" x="0" y="24">60</text>
          <text class="label" x="0" y="64">45</text>
          <text class="label" x="0" y="104">30</text>
          <line class="line line--dashed" x1="30" y1="60" x2="300" y2="60"/>
          <path class="area" d="M40 26 L125 48 L210 76 L290 84 L290 140 L40 140 Z"/>
          <path class="line" d="M40 26 L125 48 L210 76 L290 84"/>
          <circle class="dot" cx="40" cy="26" r="3.5"/><circle class="dot" cx="125" cy="48" r="3.5"/>
          <circle class="dot" cx="210" cy="76" r="3.5"/><circle class="dot" cx="290" cy="84" r="3.5"/>
          <text class="label label--strong" x="262" y="74">36</text>
          <text class="label" x="28" y="156">Wk 40</text><text class="label" x="270" y="156">Wk 43</text>
        </svg>
      </figure>
    </div>
  </section>

  <section class="pq-section" id="questions">
    <h2>What people asked</h2>
    <figure class="pq-chart">
      <div class="pq-chart__head"><div><p class="pq-chart__title">Tickets by topic</p><p class="pq-chart__sub">Share of October's tickets</p></div></div>
      <ul class="pq-bars pq-bars--muted">
        <li class="pq-bar pq-bar--accent"><span class="pq-bar__label">Billing and refunds</span><span class="pq-bar__track"><span class="pq-bar__fill" style="--v:100%"></span></span><span class="pq-bar__value">31%</span></li>
        <li class="pq-bar"><span class="pq-bar__label">Signing in</span><span class="pq-bar__track"><span class="pq-bar__fill" style="--v:71%"></span></span><span class="pq-bar__value">22%</span></li>
        <li class="pq-bar"><span class="pq-bar__label">Exports</span><span class="pq-bar__track"><span class="pq-bar__fill" style="--v:45%"></span></span><span class="pq-bar__value">14%</span></li>
        <li class="pq-bar"><span class="pq-bar__label">Team seats</span><span class="pq-bar__track"><span class="pq-bar__fill" style="--v:32%"></span></span><span class="pq-bar__value">10%</span></li>
        <li class="pq-bar"><span class="pq-bar__label">Everything else</span><span class="pq-bar__track"><span class="pq-bar__fill" style="--v:74%"></span></span><span class="pq-bar__value">23%</span></li>
      </ul>
    </figure>
    <div class="pq-table-wrap">
      <table class="pq-table">
        <thead><tr><th>Question</th><th>Topic</th><th class="num">Tickets</th><th class="num">Median reply</th><th>Help article</th></tr></thead>
        <tbody>
          <tr><td>Why was I charged twice?</td><td class="dim">Billing</td><td class="num">214</td><td class="num">28 min</td><td><span class="pq-pill pq-pill--warn">Outdated</span></td></tr>
          <tr><td>How do I get a refund?</td><td class="dim">Billing</td><td class="num">187</td><td class="num">33 min</td><td><span class="pq-pill pq-pill--ok">Current</span></td></tr>
          <tr><td>The sign-in code never arrives</td><td class="dim">Signing in</td><td class="num">163</td><td class="num">47 min</td><td><span class="pq-pill pq-pill--danger">Missing</span></td></tr>
          <tr><td>Can I export to a spreadsheet?</td><td class="dim">Exports</td><td class="num">121</td><td class="num">52 min</td><td><span class="pq-pill pq-pill--ok">Current</span></td></tr>
          <tr><td>How do I move a seat to a colleague?</td><td class="dim">Team seats</td><td class="num">96</td><td class="num">39 min</td><td><span class="pq-pill pq-pill--ok">Current</span></td></tr>
        </tbody>
      </table>
    </div>
  </section>

  <section class="pq-section" id="decision">
    <h2>Weekend cover</h2>
    <div class="pq-callout pq-callout--decision">
      <span class="pq-callout__title">Decision needed by 14 November</span>
      <p>Saturday tickets wait 9 hours for a first reply. Choose one of the three options below so the rota for December can go out.</p>
    </div>
    <div class="pq-cards">
      <div class="pq-card">
        <span class="pq-card__title">Rotating Saturday shift</span>
        <div class="pq-card__meta"><span class="pq-pill pq-pill--ok">Recommended</span><span>No new cost</span></div>
        <p>Two people each Saturday, four hours each, taken in turns across the team of eleven.</p>
      </div>
      <div class="pq-card">
        <span class="pq-card__title">Part-time weekend hire</span>
        <div class="pq-card__meta"><span class="pq-pill pq-pill--warn">Needs budget</span><span>From January</span></div>
        <p>One new colleague for both weekend days; hiring takes about eight weeks.</p>
      </div>
      <div class="pq-card">
        <span class="pq-card__title">Keep things as they are</span>
        <div class="pq-card__meta"><span class="pq-pill pq-pill--danger">Risk</span><span>Satisfaction drops</span></div>
        <p>Monday mornings stay the busiest hours of the week, and reopened tickets rise.</p>
      </div>
    </div>
  </section>

  <section class="pq-section" id="next">
    <h2>Next steps</h2>
    <ol class="pq-steps">
      <li class="is-done"><span class="pq-step__title">Rewrite the double-charge article</span><span class="pq-step__meta">Done 28 October · Jonas Vial</span></li>
      <li class="is-current"><span class="pq-step__title">Fix the sign-in code e-mails</span><span class="pq-step__meta">With the platform team, due 10 November</span></li>
      <li><span class="pq-step__title">Send the December rota</span><span class="pq-step__meta">After the weekend decision</span></li>
    </ol>
    <ul class="pq-checklist">
      <li class="is-done">Tag every October ticket with a topic</li>
      <li class="is-done">Share the numbers with the product team</li>
      <li>Add the refund macro to the new help centre</li>
    </ul>
    <figure class="pq-figure">
      <pre class="pq-code"><code>-- Median first reply per week, in minutes
SELECT week, percentile_cont(0.5) WITHIN GROUP (ORDER BY first_reply_min)
FROM tickets
WHERE opened_at &gt;= '2026-10-01'
GROUP BY week ORDER BY week;</code></pre>
      <figcaption>The query behind the reply-time chart.</figcaption>
    </figure>
  </section>

  <footer class="pq-footer">
    <p>Figures from the help desk, 1 to 31 October 2026. Questions to Mira Okafor.</p>
    <p>Prepared with Pelorcast.</p>
  </footer>
</main>
</body>
</html>
)ax";
}

// The text has no HTML and none of the built-in classes, so it does not depend on one design
// system's class names and can preview a kit with another prefix. Its first heading is the same
// text as kDesignSampleTitle in the header; the two are separate copies and have to be changed
// together.
std::string_view builtin_design_sample_markdown() {
  // Small as it is, the page exercises several styles: two heading levels, a paragraph, a table
  // and a note. The ---: in the table's last column asks for right alignment, which the built-in
  // style sheet picks up through its rule for align=right cells. The [!NOTE] quote is meant to
  // become an alert, styled through markdown-alert-note like a plain callout. The line breaks are
  // part of the text: each table row and each quoted line must start on its own line to be read as
  // such.
  return R"ax(# Billing API: rollout plan

The new Billing API replaces the nightly invoice export with live calls. We move the four largest integrations first, then open it to every account once error rates stay below our 0.1% target for two full weeks in a row.

## Milestones

| Milestone | Owner | Week | Done |
|---|---|---|---:|
| Sandbox keys for partners | Ines Okafor | 1 | 100% |
| Invoice and refund endpoints | Tomas Berg | 2-3 | 80% |
| Signed webhooks with retry | Priya Nair | 4 | 45% |
| Migration of the top four integrations | Leo Marchetti | 5-6 | 10% |
| General availability | Ines Okafor | 8 | 0% |

> [!NOTE]
> The export keeps running until the last integration has moved: nobody loses an invoice during the switch.
)ax";
}

}  // namespace ax
