;;; emacs_client.el --- Emacs with Eglot against kvx-lsp  -*- lexical-binding: t -*-
;; Opens the page, receives its diagnostic through Flymake, follows the call
;; to its definition in the include. Then opens an include beside it: its
;; diagnostics follow its buffer when the page is checked again and stay
;; when the page is closed. Run with --batch; exits 0 when all holds, else 1
;; with the reason.
(require 'package)
(package-initialize)
(require 'eglot)
(require 'flymake)
(require 'xref)

(let* ((args command-line-args-left)
       (server (nth 0 args))
       (home (nth 1 args))
       (page (nth 2 args)))
  (setq command-line-args-left nil)
  (defun kvx-fail (format &rest objects)
    (princ (concat "emacs: " (apply #'format format objects) "\n") #'external-debugging-output)
    (kill-emacs 1))
  ;; What Eglot's idle timer does after a change: batch Emacs is never idle.
  (defun kvx-send-changes (buffer) (with-current-buffer buffer (eglot--signal-textDocument/didChange)))
  (defun kvx-diagnostics (buffer) (with-current-buffer buffer (flymake-diagnostics)))
  ;; Every message the server sent before its answer to this has been handled.
  (defun kvx-settle (buffer)
    (with-current-buffer buffer
      (jsonrpc-request (eglot-current-server) :textDocument/documentSymbol
                       (list :textDocument (eglot--TextDocumentIdentifier)))))
  (defun kvx-wait (test)
    (let ((deadline (+ (float-time) 20)))
      (while (and (not (funcall test)) (< (float-time) deadline))
        (accept-process-output nil 0.05))
      (funcall test)))
  (define-derived-mode kvx-mode html-mode "kvx")
  (add-to-list 'auto-mode-alist '("\\.kvx\\'" . kvx-mode))
  (add-to-list 'eglot-server-programs `(kvx-mode ,server "--home" ,home))
  (setq eglot-sync-connect t)
  (find-file page)
  (eglot-ensure)
  (run-hooks 'post-command-hook) ; eglot-ensure connects after the command
  (unless (kvx-wait (lambda () (eglot-current-server))) (kvx-fail "no server"))
  (unless (kvx-wait (lambda () (flymake-diagnostics))) (kvx-fail "no diagnostics arrived"))
  (let* ((diagnostic (car (flymake-diagnostics)))
         (text (flymake-diagnostic-text diagnostic)))
    (unless (string-match-p "Integer constant too large: 99999999999999999999" text)
      (kvx-fail "unexpected diagnostic: %s" text))
    (unless (= (line-number-at-pos (flymake-diagnostic-beg diagnostic)) 4)
      (kvx-fail "diagnostic on line %d" (line-number-at-pos (flymake-diagnostic-beg diagnostic)))))
  ;; On "greet" in <greet who="you">: go to its definition.
  (goto-char (point-min))
  (forward-line 2)
  (forward-char 2)
  (xref-find-definitions (xref-backend-identifier-at-point (xref-find-backend)))
  (let ((target (expand-file-name "lib.kvx" (file-name-directory page))))
    (unless (equal (buffer-file-name) target) (kvx-fail "definition not followed, now in %s" (buffer-file-name)))
    (unless (and (= (line-number-at-pos) 1) (= (current-column) 5))
      (kvx-fail "definition at line %d column %d" (line-number-at-pos) (current-column))))
  (let ((page-buffer (find-buffer-visiting page))
        (part-buffer (find-file (expand-file-name "part.html" (file-name-directory page)))))
    (kvx-mode)
    (eglot-ensure)
    (run-hooks 'post-command-hook)
    (unless (kvx-wait (lambda () (kvx-diagnostics part-buffer))) (kvx-fail "no diagnostics for the include"))
    (erase-buffer)
    (insert "part\n")
    (kvx-send-changes part-buffer)
    (unless (kvx-wait (lambda () (not (kvx-diagnostics part-buffer)))) (kvx-fail "the include stayed broken"))
    ;; The page checked again reads the include's file, still broken.
    (with-current-buffer page-buffer
      (goto-char (point-max))
      (insert "<? 77777777777777777777>\n"))
    (kvx-send-changes page-buffer)
    (unless (kvx-wait (lambda ()
                        (with-current-buffer page-buffer
                          (seq-some (lambda (d) (= (line-number-at-pos (flymake-diagnostic-beg d)) 5))
                                    (flymake-diagnostics)))))
      (kvx-fail "the page was not checked again"))
    (kvx-settle page-buffer)
    (when (kvx-diagnostics part-buffer)
      (kvx-fail "the mended include got its file's diagnostics: %S"
                (mapcar #'flymake-diagnostic-text (kvx-diagnostics part-buffer))))
    ;; Broken again in its buffer, the include keeps its diagnostic when the page closes.
    (insert "<? 88888888888888888888>\n")
    (kvx-send-changes part-buffer)
    (unless (kvx-wait (lambda () (kvx-diagnostics part-buffer))) (kvx-fail "no diagnostics for the include"))
    (kill-buffer page-buffer)
    (kvx-settle part-buffer)
    (unless (kvx-diagnostics part-buffer) (kvx-fail "closing the page cleared the diagnostics of its open include")))
  (kill-emacs 0))
