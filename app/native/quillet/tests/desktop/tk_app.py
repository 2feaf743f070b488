#!/usr/bin/python3
"""A Tk window: an application that sets no _NET_WM_PID and has no AT-SPI tree.

    tk_app.py CLASS TITLE...   one window per title; prints "ok" once they are mapped, ends with its input
"""
import sys
import threading
import tkinter


def main():
    klass, titles = sys.argv[1], sys.argv[2:]
    root = tkinter.Tk(className=klass)
    root.title(titles[0])
    root.geometry("320x120")
    for title in titles[1:]:
        other = tkinter.Toplevel(root)
        other.title(title)
        other.geometry("240x80")
    root.update()
    root.after(300, lambda: print("ok", flush=True))
    # The end of standard input ends the application.
    threading.Thread(target=lambda: (sys.stdin.read(), root.after(0, root.destroy)), daemon=True).start()
    root.mainloop()


if __name__ == "__main__":
    main()
