/*
 * Holds one constant text per app, joined at compile time from adjacent string literals. The
 * compiler adds nothing between them, so line breaks come from the written \n, and a literal that
 * stops in mid-sentence needs its own trailing space. Each text goes from what the app handles
 * through example commands and a way to look up ids to the app rules. The table test keeps an
 * app's guide between 600 and 1200 bytes, so a new example may mean shortening another.
 */
#pragma once
// The short manuals of the creative apps' command-line tools that a model reads before it drives
// an app (zorv_guide). English, one per app of the table.
#include <string_view>

namespace velk::zorvo {

// Semicolons separate chained commands inside one --do value, and spaces separate a command from
// its key=value parameters. The examples that write pictures name a separate output, in line with
// the closing rule against in-place editing; a new example has to do the same. The batch line
// takes --out-dir because it yields several files.
inline constexpr std::string_view kGuidePixel =
    "Image editor for layered pictures (PSD/PSB as its own format; PNG, JPG, TIFF, WebP, BMP, HEIC in and out).\n"
    "Main commands:\n"
    "- pixelzorv-cli run in.jpg --do \"<command id> key=value; <command id> key=value\" --out=out.psd  (chained "
    "commands with their parameters)\n"
    "- pixelzorv-cli new --width 1920 --height 1080 --background white --out=new.psd\n"
    "- pixelzorv-cli remove-background in.jpg --out=cutout.png\n"
    "- pixelzorv-cli convert in.psd --out=out.png\n"
    "- pixelzorv-cli info in.psd  (size, layers, color profile)\n"
    "- pixelzorv-cli batch --do \"resize width=1200\" --out-dir out/ photos/*.jpg\n"
    "Find command ids with `pixelzorv-cli commands <filter>` and their parameters with `pixelzorv-cli describe ID`.\n"
    "App rules: keep editable work as PSD and also hand over a PNG or JPG of it; never use in-place editing (no "
    "--in-place, always --out).";

inline constexpr std::string_view kGuideDarkroom =
    "RAW photo developer (DNG, CR2, CR3, NEF, ARW, ORF, RW2, RAF). Edits are non-destructive settings: a file exists "
    "only after an export.\n"
    "Main commands:\n"
    "- darkroomzorv-cli render in.nef --set exposure=+0.5,whitebalance=auto --out=out.jpg  (one photo with settings)\n"
    "- darkroomzorv-cli run in.cr3 --steps \"auto-tone; crop ratio=3:2; sharpen amount=40\" --out=out.tif  (several "
    "develop steps)\n"
    "- darkroomzorv-cli series shoot/ --steps \"auto-tone\" --out-dir developed/  (a series by folder)\n"
    "- darkroomzorv-cli info in.dng\n"
    "The output format follows the extension of --out (jpg, tif, png, dng).\n"
    "Find command ids with `darkroomzorv-cli commands <filter>` and `darkroomzorv-cli describe ID`.\n"
    "App rules: never download the separate large mask model; use the built-in subject, sky and background masks. A "
    "file the app cannot decode falls back to its embedded preview: tell the user when that happened.";

// The backslashes in the JSON example are C++ escapes: the reader gets '[{"op":"set-fill", ...}]',
// in single quotes so that a shell passes the double quotes on unchanged. The square brackets
// there are part of the value, whereas those around --text-to-path mark an optional flag.
inline constexpr std::string_view kGuideCurve =
    "Vector graphics and logos (SVG as its working format; EPS and AI import).\n"
    "Main commands:\n"
    "- curvezorv-cli run in.svg --do \"<command id> key=value\" --export out.svg --export out.png@2x  (commands, then "
    "SVG and PNG exports at a scale)\n"
    "- curvezorv-cli edit logo.svg --steps '[{\"op\":\"set-fill\",\"id\":\"text1\",\"color\":\"#222\"}]' --out=logo2.svg  "
    "(a JSON array of steps)\n"
    "- curvezorv-cli convert in.eps --out=out.svg [--text-to-path]  (text as outlines only on request)\n"
    "- curvezorv-cli info in.svg\n"
    "Find command ids with `curvezorv-cli commands <filter>` and `curvezorv-cli describe ID`.\n"
    "App rules: read the warnings every run prints (missing fonts, clipped paths) and fix them before you report.";

// All four main examples carry --root job/ because the closing rule demands it; one without it
// would contradict the rule. The bars in the export line offer a choice of one format, and its
// --out=out.pdf fits the last of them.
inline constexpr std::string_view kGuideMock =
    "UI mockups and clickable prototypes in its own document type (.mockzorv); Figma (.fig) and Sketch import are "
    "best effort.\n"
    "Main commands:\n"
    "- mockzorv-cli build app.mockzorv --steps steps.json --root job/  (a JSON array of steps: frames, components, "
    "text, links)\n"
    "- mockzorv-cli preview app.mockzorv --page 1 --out=preview.png --root job/\n"
    "- mockzorv-cli export app.mockzorv --format png|jpg|svg|webp|pdf --out=out.pdf --root job/\n"
    "- mockzorv-cli import design.fig --out=app.mockzorv --root job/\n"
    "Find step kinds with `mockzorv-cli commands <filter>` and `mockzorv-cli describe ID`.\n"
    "App rules: always pass the job folder as the read and write root (--root); look at the preview before you "
    "report, and fix overlapping or cut-off elements first.";

// The examples form a chain: open turns an IDML file into doc.pagezorv, script writes its result
// to doc2.pagezorv, and preview and export read a document without changing its name. --pdfx4 is
// in brackets because it matters for print jobs; the sentence on ordinary PDFs keeps a failed
// check from being reported as an error elsewhere.
inline constexpr std::string_view kGuidePage =
    "Print layout and publishing (its own .pagezorv documents, IDML import, EPUB and PDF export).\n"
    "Main commands:\n"
    "- pagezorv-cli new --preset a4-flyer --out=flyer.pagezorv  (presets: `pagezorv-cli presets`)\n"
    "- pagezorv-cli open in.idml --out=doc.pagezorv\n"
    "- pagezorv-cli script doc.pagezorv --file layout.js --out=doc2.pagezorv  (a script of layout commands)\n"
    "- pagezorv-cli preview doc.pagezorv --page 2 --out=p2.png\n"
    "- pagezorv-cli export doc.pagezorv --format pdf --out=print.pdf [--pdfx4]\n"
    "Find command ids with `pagezorv-cli commands <filter>` and `pagezorv-cli describe ID`.\n"
    "App rules: print shops need PDF/X-4: validate with --pdfx4 when the file goes to print. An ordinary PDF that "
    "fails that check is no error. Look at page previews for overflowing text frames.";

// The build line has no --out because its source and output formats come from job.json. The bars
// in the read line separate alternatives and are not shell pipes. The closing rule builds on
// convert and preview: Markdown becomes a DOCX in one command, then a page image shows the layout.
inline constexpr std::string_view kGuideText =
    "Word processor (DOCX, DOC, ODT, RTF).\n"
    "Main commands:\n"
    "- textzorv-cli new --out=letter.docx\n"
    "- textzorv-cli edit doc.docx --do \"<command id> key=value\" --out=doc2.docx\n"
    "- textzorv-cli build job.json  (one job file: the source and several output formats)\n"
    "- textzorv-cli convert text.md --out=report.docx  (Markdown, HTML and ODT in; DOCX, ODT, PDF, RTF out)\n"
    "- textzorv-cli read doc.docx --text | --info | --inspect\n"
    "- textzorv-cli preview doc.docx --page 1 --out=page1.png\n"
    "Find command ids with `textzorv-cli commands <filter>` and `textzorv-cli describe ID`.\n"
    "App rules: write long text as Markdown first and convert it; check the page preview for layout problems.";

// Slides count from 0, so slide=0 and --slide 0 both mean the first one, unlike the --page 1
// examples in other guides. The sample shape fits the 960 by 540 slide: x=60 plus w=840 ends at
// 900, leaving 60 points on the right as on the left, and y=40 plus h=80 ends at 120. Another
// slide size would need new numbers here.
inline constexpr std::string_view kGuideSlide =
    "Slides (its own .slidezorv type keeps everything; PPTX, PPT, ODP in and out).\n"
    "Main commands:\n"
    "- slidezorv-cli new --out=deck.slidezorv\n"
    "- slidezorv-cli edit deck.slidezorv --do \"add-slide layout=title; add-shape slide=0 kind=text x=60 y=40 w=840 "
    "h=80 text='Title'\" --out=deck.slidezorv\n"
    "- slidezorv-cli convert deck.slidezorv --out=deck.pptx\n"
    "- slidezorv-cli info deck.slidezorv\n"
    "- slidezorv-cli render deck.slidezorv --slide 0 --out=slide0.png  (slides count from 0)\n"
    "Positions and sizes are in points on a 960 by 540 slide.\n"
    "Find command ids with `slidezorv-cli commands <filter>` and `slidezorv-cli describe ID`.\n"
    "App rules: look at every rendered slide; no text may overflow its shape.";

// In C1==SUM(B2:B9) the first = ends the cell name and the second starts the formula, as in the
// eval example's "=AVERAGE(B2:B9)"; B1=42 has one because it sets a plain value. The read line
// with --range is the command that the closing rule asks for after each edit.
inline constexpr std::string_view kGuideCell =
    "Spreadsheets (XLSX, XLS, ODS, CSV, TSV).\n"
    "Main commands:\n"
    "- cellzorv-cli set book.xlsx Sheet1!A1=Name B1=42 C1==SUM(B2:B9) --out=book.xlsx  (cells and ranges)\n"
    "- cellzorv-cli edit book.xlsx --script steps.txt --out=book2.xlsx  (one command per line)\n"
    "- cellzorv-cli read book.xlsx --range Sheet1!A1:D20 [--formulas]\n"
    "- cellzorv-cli convert data.csv --out=data.xlsx\n"
    "- cellzorv-cli eval book.xlsx \"=AVERAGE(B2:B9)\"\n"
    "Find command ids with `cellzorv-cli commands <filter>` and `cellzorv-cli describe ID`.\n"
    "App rules: print the changed cells after each edit (read with the range) and check values and formulas before "
    "you report.";

// The lookup sentence speaks of tool ids because "tool <id>" is the general form for work that has
// no line of its own here. In the pages line, 2:90 pairs a page with an angle, while 5 is just a
// page. The audit reads out.pdf, the written result, since a redaction has to be checked in the
// file that is handed over.
inline constexpr std::string_view kGuidePaper =
    "PDF editor.\n"
    "Main commands:\n"
    "- paperzorv-cli read in.pdf [--pages 1-3]  (text)\n"
    "- paperzorv-cli preview in.pdf --page 1 --out=p1.png\n"
    "- paperzorv-cli pages in.pdf --rotate 2:90 --delete 5 --out=out.pdf\n"
    "- paperzorv-cli combine a.pdf b.pdf --out=both.pdf\n"
    "- paperzorv-cli extract in.pdf --pages 2-4 --out=part.pdf; paperzorv-cli split in.pdf --out-dir pages/\n"
    "- paperzorv-cli batch --tool ocr|optimize --out-dir out/ scans/*.pdf\n"
    "- paperzorv-cli tool <id> in.pdf key=value --out=out.pdf  (every other tool; list them with `paperzorv-cli "
    "tools`)\n"
    "Find tool ids with `paperzorv-cli commands <filter>` and `paperzorv-cli describe ID`.\n"
    "App rules: after a redaction always run `paperzorv-cli audit out.pdf` and report what it finds.";

// The export example has the form is_render_command recognises: the tool, then export followed by
// white space in the same simple command. Listing presets is not a render there. If the
// sub-command changes in this text, that function has to change with it. The example is a draft:
// its range covers 90 seconds and its scale is 0.25.
inline constexpr std::string_view kGuideClip =
    "Video editor (MP4, MOV, MKV, WebM, AVI, M4V; projects .czproj). Heavy: test at low scale and export last.\n"
    "Main commands:\n"
    "- clipzorv-cli probe in.mp4\n"
    "- clipzorv-cli import project.czproj in.mp4 music.wav\n"
    "- clipzorv-cli sequence project.czproj --from in.mp4\n"
    "- clipzorv-cli timeline project.czproj --steps steps.jsonl  (timeline steps as JSON lines: cut, trim, title, "
    "fade)\n"
    "- clipzorv-cli inspect project.czproj; clipzorv-cli frame project.czproj --at 00:00:05 --out=f.png\n"
    "- clipzorv-cli project.czproj export --format mp4 --range 00:00-01:30 --scale 0.25 --gpu-rendering off "
    "--out=draft.mp4\n"
    "Presets: `clipzorv-cli --list-presets`. Find command ids with `clipzorv-cli commands <filter>`.\n"
    "App rules: always pass --gpu-rendering off. Offline media make the export fail: fix the paths, never allow "
    "offline media.";

// The long job is called render here, not export: is_render_command accepts "motionzorv-cli
// p.mzproj render" with arguments after it and rejects the same line with export, so both places
// must use one word. Times are written differently from the video guide, 2.5 here against 00:00:05
// there.
inline constexpr std::string_view kGuideMotion =
    "Motion graphics and effects (projects .mzproj; AEP and Lottie import). Heavy: check single frames first and "
    "render last.\n"
    "Main commands:\n"
    "- motionzorv-cli script project.mzproj --file fx.js  (scripts in the app's effects object model)\n"
    "- motionzorv-cli run project.mzproj --do \"<command id> key=value\"\n"
    "- motionzorv-cli props project.mzproj --comp Main --layer Title  (list properties); motionzorv-cli set "
    "project.mzproj --comp Main --layer Title opacity=80\n"
    "- motionzorv-cli frame project.mzproj --comp Main --at 2.5 --out=f.png\n"
    "- motionzorv-cli project.mzproj render --comp Main --format mp4 --resolution 1920x1080 --quality high "
    "--out=out.mp4\n"
    "Find command ids with `motionzorv-cli commands <filter>` and `motionzorv-cli describe ID`.\n"
    "App rules: layer commands need a composition (--comp); look at frames before the final render.";

// A mix depends on order: "project new" creates mix.wzorv, --import adds the recordings, and
// --bounce writes the sound file, here up to three minutes. Peak and loudness are to be reported
// because the user cannot hear the result in the conversation and otherwise gets just a file.
inline constexpr std::string_view kGuideWave =
    "Audio editor (its own .wzorv projects; WAV, FLAC, MP3, OGG, AIFF, Opus).\n"
    "Main commands:\n"
    "- wavezorv-cli convert in.wav --out=out.mp3\n"
    "- wavezorv-cli info in.flac\n"
    "- wavezorv-cli project new --out=mix.wzorv; wavezorv-cli project mix.wzorv --import voice.wav music.mp3\n"
    "- wavezorv-cli project mix.wzorv --bounce --end 00:03:00 --out=mix.wav\n"
    "- wavezorv-cli script mix.wzorv --file steps.txt  (fades, gain, cuts, one per line)\n"
    "Find command ids with `wavezorv-cli commands <filter>` and `wavezorv-cli describe ID`.\n"
    "App rules: report the peak and loudness every run prints. Sound cannot be played to the user: hand over the "
    "file.";

// Script files hold one command or coordinate per line, whereas --do carries its command inline.
// draw needs no input drawing; edit and run read plan.dxf and write plan2.dxf or plan3.dxf, so the
// input stays as it was. The PNG conversion provides the picture that the closing rule says to
// look at.
inline constexpr std::string_view kGuidePlan =
    "CAD drawings (DXF, DWG).\n"
    "Main commands:\n"
    "- planzorv-cli draw --script plan.scr --out=plan.dxf  (CAD script lines: one command or coordinate per line)\n"
    "- planzorv-cli edit plan.dxf --script change.scr --out=plan2.dxf\n"
    "- planzorv-cli run plan.dxf --do \"<command id> key=value\" --out=plan3.dxf\n"
    "- planzorv-cli convert plan.dwg --out=plan.dxf; planzorv-cli convert plan.dxf --out=plan.png\n"
    "- planzorv-cli info plan.dxf\n"
    "Find command ids with `planzorv-cli commands <filter>` and `planzorv-cli describe ID`.\n"
    "App rules: metric units unless the user asks for inches; export a PNG and look at it; call anything meant to be "
    "built a first version whose measurements need verification.";

}  // namespace velk::zorvo
